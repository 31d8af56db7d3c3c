# Compiler settings for the whole tree.

set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
# Every static library ends up inside a shared library, so all code is PIC.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# A build folder configured without a build type builds Release. The flags
# of each build type come from the presets (CMakePresets.json: release sets
# -O2, asan builds RelWithDebInfo); a cache entry set by hand is kept.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

option(KELVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# kelvo_build_flags: the flags every target of the tree builds with. The
# project's own code builds without a single warning; third-party sources
# compiled into a deliverable are marked with kelvo_third_party_sources().
# The helpers of KelvoTargets.cmake link it, and kelvo_apply_build_flags()
# (the last line of the top-level CMakeLists.txt) links it into every other
# target that does not, so a plain add_library or add_executable needs
# nothing. Linking it by hand is harmless:
#   target_link_libraries(<target> PRIVATE kelvo_build_flags)
#
# Warnings become errors with KELVO_WERROR, which every preset of
# CMakePresets.json (and so CI) turns on. A plain configure leaves it off, so
# that a compiler newer than the one the tree is tested with, warning about
# something new, still builds.
option(KELVO_WERROR "Treat compiler warnings as errors" OFF)
add_library(kelvo_build_flags INTERFACE)
target_compile_options(kelvo_build_flags INTERFACE -Wall -Wextra)
if(KELVO_WERROR)
  target_compile_options(kelvo_build_flags INTERFACE -Werror)
endif()
if(KELVO_SANITIZE)
  set(KELVO_SANITIZER_FLAGS
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(kelvo_build_flags INTERFACE ${KELVO_SANITIZER_FLAGS})
  target_link_options(kelvo_build_flags INTERFACE ${KELVO_SANITIZER_FLAGS})
endif()

# The fuzz build (preset fuzz, clang and libFuzzer): everything it builds is
# instrumented for the fuzzer and runs under AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzz programs link libFuzzer itself
# (saf_sdk/fuzz).
option(KELVO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(KELVO_FUZZ)
  if(KELVO_SANITIZE)
    message(FATAL_ERROR "KELVO_FUZZ brings its own sanitizers; KELVO_SANITIZE goes without it")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVO_FUZZ needs clang (the preset fuzz sets it)")
  endif()
  target_compile_options(kelvo_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kelvo_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# The ThreadSanitizer build (preset tsan) runs the unit tests whose subject
# is concurrency; it excludes the AddressSanitizer build.
option(KELVO_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(KELVO_SANITIZE_THREAD)
  if(KELVO_SANITIZE)
    message(FATAL_ERROR "KELVO_SANITIZE and KELVO_SANITIZE_THREAD exclude each other")
  endif()
  target_compile_options(kelvo_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kelvo_build_flags INTERFACE -fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)
