# Runs the known-answer tool and compares the SHA-256 of what it printed with
# the expected digest (when one is given).
#   -DTOOL=<pqc_kat> -DSCHEME=kem|sign -DSUITE=shake|sm3 -DOUT=<file> [-DEXPECTED=<sha256>]
execute_process(COMMAND ${TOOL} ${SCHEME} ${SUITE}
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pqc_kat ${SCHEME} ${SUITE} failed: ${rc}")
endif()
file(SHA256 ${OUT} digest)
if(DEFINED EXPECTED AND NOT digest STREQUAL EXPECTED)
  message(FATAL_ERROR "pqc_kat ${SCHEME} ${SUITE}: SHA-256 ${digest}, expected ${EXPECTED} (output kept in ${OUT})")
endif()
message(STATUS "pqc_kat ${SCHEME} ${SUITE}: SHA-256 ${digest}")
