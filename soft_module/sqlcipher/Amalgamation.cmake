# SQLCipher for the soft module: fetched once as Debian's source package by
# scripts/install-deps (scripts/fetch-sqlcipher), turned into the amalgamation
# here once (locally, no network), both cached in the tree's dependency folder
# (never committed), then patched into the build folder with
# amalgamation.patch, which lets the module supply the crypto provider, sets
# the default HMAC and KDF algorithm at compile time, makes a page that
# fails its integrity check a failed read and passes SQLCipher's own log
# records to the module's log.
#
# Defines KELVO_SQLCIPHER_C (the patched sqlite3.c), KELVO_SQLCIPHER_INCLUDE
# (the folder of sqlite3.h), KELVO_SQLCIPHER_PROVIDER_HEADER (the source's own
# sqlcipher.h, which defines the provider record the module fills) and
# KELVO_SQLCIPHER_DEFINITIONS.

set(KELVO_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH
    "Cache of fetched third-party sources (inside the clone, git-ignored)")
set(_sqlc_cache "${KELVO_DEPS_DIR}/sqlcipher")
set(_sqlc_src "${_sqlc_cache}/src")
set(_sqlc_amalg "${_sqlc_cache}/amalg")
set(_sqlc_patch "${CMAKE_CURRENT_LIST_DIR}/amalgamation.patch")

file(MAKE_DIRECTORY "${_sqlc_cache}")
# Several build folders of one clone may configure at once; one generates.
file(LOCK "${_sqlc_cache}/.lock" GUARD FILE TIMEOUT 900)

# The source is fetched by scripts/install-deps (through scripts/fetch-sqlcipher),
# never at configure time: configuring makes no network or package call.
if(NOT EXISTS "${_sqlc_src}/.kelvo-version" OR NOT EXISTS "${_sqlc_src}/tool/mksqlite3c.tcl")
  file(LOCK "${_sqlc_cache}/.lock" RELEASE)
  message(FATAL_ERROR
    "SQLCipher: the unpacked source is missing from ${_sqlc_src}.\n"
    "Run scripts/install-deps (as root) once; it installs the packages and fetches SQLCipher.")
endif()

if(NOT EXISTS "${_sqlc_amalg}/sqlite3.c" OR NOT EXISTS "${_sqlc_amalg}/sqlite3.h")
  # Its steps are shown as they run (and kept in the work folder's logs
  # when it fails): with its output hidden, a first configure would be silent
  # for some two minutes.
  find_program(KELVO_TCLSH NAMES tclsh tclsh8.6 REQUIRED)
  set(_work "${_sqlc_cache}/amalg.work")
  file(REMOVE_RECURSE "${_work}")
  file(MAKE_DIRECTORY "${_work}")
  message(STATUS "SQLCipher: generating the amalgamation (once per clone, about two minutes): configure")
  execute_process(
    COMMAND "${_sqlc_src}/configure" --enable-tempstore=yes --disable-tcl
            --with-crypto-lib=none CFLAGS=-DSQLITE_HAS_CODEC
    WORKING_DIRECTORY "${_work}"
    OUTPUT_VARIABLE _log ERROR_VARIABLE _log ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE
    RESULT_VARIABLE _rc)
  file(WRITE "${_work}/configure.log" "${_log}")
  if(_rc EQUAL 0)
    message(STATUS "SQLCipher: generating the amalgamation: make sqlite3.c")
    execute_process(
      COMMAND make sqlite3.c
      WORKING_DIRECTORY "${_work}"
      OUTPUT_VARIABLE _log ERROR_VARIABLE _log ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE
      RESULT_VARIABLE _rc)
    file(WRITE "${_work}/make.log" "${_log}")
  endif()
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "SQLCipher: amalgamation failed, see ${_work}/*.log")
  endif()
  file(MAKE_DIRECTORY "${_sqlc_amalg}")
  file(COPY "${_work}/sqlite3.h" DESTINATION "${_sqlc_amalg}")
  # sqlite3.c last: its presence marks a complete cache.
  file(COPY "${_work}/sqlite3.c" DESTINATION "${_sqlc_amalg}")
  file(REMOVE_RECURSE "${_work}")
endif()

file(LOCK "${_sqlc_cache}/.lock" RELEASE)

set(KELVO_SQLCIPHER_PROVIDER_HEADER "${_sqlc_src}/src/sqlcipher.h")
if(NOT EXISTS "${KELVO_SQLCIPHER_PROVIDER_HEADER}")
  message(FATAL_ERROR "SQLCipher: ${KELVO_SQLCIPHER_PROVIDER_HEADER} is missing; run scripts/install-deps")
endif()

find_program(KELVO_PATCH NAMES patch REQUIRED)
set(KELVO_SQLCIPHER_C "${CMAKE_CURRENT_BINARY_DIR}/sqlcipher/sqlite3.c")
set(KELVO_SQLCIPHER_INCLUDE "${_sqlc_amalg}")
add_custom_command(
  OUTPUT "${KELVO_SQLCIPHER_C}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/sqlcipher"
  COMMAND "${KELVO_PATCH}" --quiet --forward -o "${KELVO_SQLCIPHER_C}"
          "${_sqlc_amalg}/sqlite3.c" "${_sqlc_patch}"
  DEPENDS "${_sqlc_amalg}/sqlite3.c" "${_sqlc_patch}"
  COMMENT "Patching the SQLCipher amalgamation"
  VERBATIM)

set(KELVO_SQLCIPHER_DEFINITIONS
  SQLITE_HAS_CODEC
  SQLITE_TEMP_STORE=2
  SQLITE_THREADSAFE=1
  SQLCIPHER_CRYPTO_OPENSSL
  SQLITE_DEFAULT_FILE_PERMISSIONS=0600
  SQLCIPHER_EXTERNAL_OPENSSL_PROVIDER
  SQLCIPHER_LOG_HOOK=kelvo_sqlcipher_log
  SQLCIPHER_DEFAULT_HMAC_ALGORITHM=3
  SQLCIPHER_DEFAULT_KDF_ALGORITHM=3
  # Each connection's page cache, in KiB: room for the largest file a device
  # holds (a fill key of 10 MiB, some 2600 overflow pages) and the rest of
  # the device. A read inside a blob walks its overflow chain from the
  # start; with the decrypted pages kept, a later read far into the file
  # walks it in memory instead of decrypting and checking every page again.
  # The cache outlives transactions while the file is unchanged, and another
  # connection's write empties it. Pages are allocated as they are read.
  SQLITE_DEFAULT_CACHE_SIZE=-12288)
