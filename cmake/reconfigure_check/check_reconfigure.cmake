cmake_minimum_required(VERSION 3.25)
# Run as a CTest script:
#   cmake -DSOURCE=... -DBINARY=... -DKELVO_CMAKE_DIR=... -DNINJA=...
#         -DC_COMPILER=... -P check_reconfigure.cmake
#
# Configures and builds the project from scratch, configures it again and
# fails when ninja then still has a step to run.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${BINARY}")
set(configure ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G Ninja
  "-DCMAKE_MAKE_PROGRAM=${NINJA}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DKELVO_CMAKE_DIR=${KELVO_CMAKE_DIR}")
run(${configure})
run(${NINJA} -C "${BINARY}")
run(${configure})
run(${NINJA} -C "${BINARY}" -n -d explain)
if(NOT output MATCHES "no work to do")
  message(FATAL_ERROR "a second configure left work for the build:\n${output}")
endif()
