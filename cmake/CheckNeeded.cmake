cmake_minimum_required(VERSION 3.25)
# Run as a CTest script:
#   cmake -DLIBRARY=... -DNEEDED=a.so|b.so -DFORBIDDEN=regex -P CheckNeeded.cmake
#
# Reads the library's dynamic section and fails unless every name of NEEDED
# is among its DT_NEEDED entries and none of them matches FORBIDDEN.

find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()

set(needed "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "\\(NEEDED\\)[^[]*\\[([^]]+)\\]")
    list(APPEND needed "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(failed FALSE)
string(REPLACE "|" ";" wanted "${NEEDED}")
foreach(w IN LISTS wanted)
  if(NOT w IN_LIST needed)
    message(STATUS "not needed but expected: ${w}")
    set(failed TRUE)
  endif()
endforeach()
if(FORBIDDEN)
  foreach(n IN LISTS needed)
    if(n MATCHES "${FORBIDDEN}")
      message(STATUS "needed but forbidden: ${n}")
      set(failed TRUE)
    endif()
  endforeach()
endif()

list(JOIN needed ", " shown)
if(failed)
  message(FATAL_ERROR "${LIBRARY}: needs ${shown}")
endif()
message(STATUS "${LIBRARY}: needs ${shown}")
