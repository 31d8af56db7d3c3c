# Helpers every part of the tree uses to declare its targets.

# kelvo_test(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>]
#            [FILTER <gtest filter>] [FILLED_HOMES] [LAUNCHER <command...>])
#   A GoogleTest program, its tests discovered into CTest under one label
#   (common, mox, crypto, skf, saf, wuj, app or build). It links the shared test
#   helpers (kelvo_test_support, tests/support). FILTER keeps only the
#   matching tests (programs made of shared test objects, each running its
#   own share).
#   FILLED_HOMES: the program's test FilledHomes.Make becomes the CTest
#   fixture <name>.filled_homes that every other test of it requires, with
#   KELVO_FILLED_HOMES naming the template's folder in the build tree
#   (tests/support/kelvo_test/filled_homes.h). Not with FILTER.
#   LAUNCHER: the command the program runs under, in discovery too (for
#   example unshare -Ur, a user namespace where it is root).
#   The child helpers (tests named *Child.*, which a test runs in a process
#   of its own) are never discovered: run as tests they would only skip.
function(kelvo_test name)
  cmake_parse_arguments(T "FILLED_HOMES" "LABEL;FILTER" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "kelvo_test(${name}): LABEL is required")
  endif()
  if(T_FILLED_HOMES AND T_FILTER)
    message(FATAL_ERROR "kelvo_test(${name}): FILLED_HOMES does not go with FILTER")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelvo_test_support kelvo_build_flags
    GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(filter "*")
  set(properties LABELS ${T_LABEL})
  if(T_FILTER)
    set(filter "${T_FILTER}")
  elseif(T_FILLED_HOMES)
    target_link_libraries(${name} PRIVATE filled_homes_testing)
    set(homes "KELVO_FILLED_HOMES=${CMAKE_CURRENT_BINARY_DIR}/${name}.filled_homes")
    add_test(NAME ${name}.filled_homes COMMAND ${name} --gtest_filter=FilledHomes.Make)
    set_tests_properties(${name}.filled_homes PROPERTIES
      LABELS ${T_LABEL} FIXTURES_SETUP ${name}.filled_homes ENVIRONMENT "${homes}")
    set(filter "-FilledHomes.*")
    list(APPEND properties FIXTURES_REQUIRED ${name}.filled_homes ENVIRONMENT "${homes}")
  endif()
  # Test names hold no "-": one in the filter starts its negative patterns.
  if(filter MATCHES "-")
    string(APPEND filter ":*Child.*")
  else()
    string(APPEND filter "-*Child.*")
  endif()
  if(T_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  endif()
  if(KELVO_SANITIZE)
    # LeakSanitizer's tracer now and then crashes in the leak check at exit of
    # a test program whose tests all passed; cmake/lsan_rerun repeats such a run.
    # It goes in front of any launcher the program already has.
    get_target_property(launcher ${name} CROSSCOMPILING_EMULATOR)
    if(NOT launcher)
      set(launcher "")
    endif()
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/cmake/lsan_rerun;${launcher}")
  endif()
  gtest_discover_tests(${name}
    TEST_FILTER "${filter}"
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 120)
endfunction()

# kelvo_benchmark(<name> SOURCES <files...> [LIBS <libs...>])
#   A Google Benchmark program in bench/; not part of CTest.
function(kelvo_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} kelvo_build_flags benchmark::benchmark Threads::Threads)
endfunction()

# kelvo_third_party_sources(<files...>)
#   Sources that are not ours (an amalgamation, a vendored logger): built
#   without warnings, so -Werror does not apply to them.
function(kelvo_third_party_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-w;-Wno-error")
endfunction()

# kelvo_write_if_changed(<file> <text>)
#   Writes the file only when its text differs, so that a configure that
#   changes nothing leaves it (and whatever depends on it, such as a link
#   through LINK_DEPENDS) untouched.
function(kelvo_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" current)
    if(current STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# kelvo_shared_library(<target> LABEL <label> EXPORTS <glob patterns...>
#                      [EXPECTED <names...>] [EXPECTED_FILE <file>])
#   Turns an existing SHARED library target into one of the system's
#   deliverables: hidden visibility, a version script that exports only the
#   given patterns, static dependencies kept private (--exclude-libs), and a
#   CTest test that fails when the library defines a dynamic symbol outside
#   the patterns or lacks one of the expected names. Deliverables are built
#   into <build>/lib, side by side as they ship, so that a library loading
#   another by name finds it beside itself.
function(kelvo_shared_library target)
  cmake_parse_arguments(S "" "LABEL;EXPECTED_FILE" "EXPORTS;EXPECTED" ${ARGN})
  if(NOT S_EXPORTS)
    message(FATAL_ERROR "kelvo_shared_library(${target}): EXPORTS is required")
  endif()
  if(NOT S_LABEL)
    set(S_LABEL build)
  endif()

  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  list(JOIN S_EXPORTS ";\n    " globals)
  kelvo_write_if_changed("${script}" "{\n  global:\n    ${globals};\n  local:\n    *;\n};\n")

  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${script}")
  target_link_libraries(${target} PRIVATE kelvo_build_flags)
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${script}"
    "LINKER:--exclude-libs,ALL"
    "LINKER:--no-undefined")

  set(expected "${CMAKE_CURRENT_BINARY_DIR}/${target}.expected")
  set(names "")
  if(S_EXPECTED_FILE)
    file(STRINGS "${S_EXPECTED_FILE}" names)
  endif()
  list(APPEND names ${S_EXPECTED})
  list(JOIN names "\n" names_text)
  kelvo_write_if_changed("${expected}" "${names_text}\n")

  string(REPLACE ";" "|" patterns "${S_EXPORTS}")
  add_test(NAME exports.${target}
    COMMAND ${CMAKE_COMMAND}
      -DLIBRARY=$<TARGET_FILE:${target}>
      "-DPATTERNS=${patterns}"
      -DEXPECTED=${expected}
      -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(exports.${target} PROPERTIES LABELS ${S_LABEL})
endfunction()

# kelvo_apply_build_flags()
#   Called once, at the end of the top-level CMakeLists.txt: links
#   kelvo_build_flags into every target of the tree that compiles or links
#   code and does not link it yet, so that no target builds without the
#   warning and sanitizer flags.
function(kelvo_apply_build_flags)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(NOT "kelvo_build_flags" IN_LIST libs)
        # Appended to the property itself, so that it works whichever form
        # of target_link_libraries the target was declared with.
        set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES kelvo_build_flags)
      endif()
    endforeach()
  endwhile()
endfunction()
