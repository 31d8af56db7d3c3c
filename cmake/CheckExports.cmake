cmake_minimum_required(VERSION 3.25)
# Run as a CTest script: cmake -DLIBRARY=... -DPATTERNS=a*|b -DEXPECTED=file -P CheckExports.cmake
#
# Lists the library's defined dynamic symbols and fails when one of them
# matches none of the export patterns (shell globs), or when a name of the
# expected list is not exported. The version-node symbol that a version
# script may add is not a symbol of the interface and is ignored.

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

# Shell globs to regular expressions: only '*' and '?' are used by the patterns.
string(REPLACE "|" ";" patterns "${PATTERNS}")
set(regexes "")
foreach(p IN LISTS patterns)
  string(REGEX REPLACE "([.+^$()\\[\\]{}])" "\\\\\\1" r "${p}")
  string(REPLACE "*" ".*" r "${r}")
  string(REPLACE "?" "." r "${r}")
  list(APPEND regexes "^${r}$")
endforeach()

string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
set(stray "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    set(kind "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(kind STREQUAL "A")   # version node
      continue()
    endif()
    list(APPEND exported "${name}")
    set(ok FALSE)
    foreach(r IN LISTS regexes)
      if(name MATCHES "${r}")
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND stray "${name}")
    endif()
  endif()
endforeach()

set(missing "")
if(EXISTS "${EXPECTED}")
  file(STRINGS "${EXPECTED}" wanted)
  foreach(w IN LISTS wanted)
    if(NOT w STREQUAL "" AND NOT w IN_LIST exported)
      list(APPEND missing "${w}")
    endif()
  endforeach()
endif()

list(LENGTH exported n)
if(stray OR missing)
  if(stray)
    list(JOIN stray ", " s)
    message(STATUS "exported outside the interface: ${s}")
  endif()
  if(missing)
    list(JOIN missing ", " m)
    message(STATUS "expected but not exported: ${m}")
  endif()
  message(FATAL_ERROR "${LIBRARY}: export check failed")
endif()
message(STATUS "${LIBRARY}: ${n} exported symbols, all in the interface")
