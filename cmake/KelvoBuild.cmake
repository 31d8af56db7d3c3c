# Compiler settings for the whole tree.

set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
# Every static library ends up inside a shared library, so all code is PIC.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)

option(KELVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The project's own code builds without a single warning. Third-party sources
# compiled into a deliverable are marked with kelvo_third_party_sources().
add_compile_options(-Wall -Wextra -Werror)

if(KELVO_SANITIZE)
  set(KELVO_SANITIZER_FLAGS
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${KELVO_SANITIZER_FLAGS})
  add_link_options(${KELVO_SANITIZER_FLAGS})
endif()

# The ThreadSanitizer build (preset tsan) runs the unit tests whose subject
# is concurrency; it excludes the AddressSanitizer build.
option(KELVO_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(KELVO_SANITIZE_THREAD)
  if(KELVO_SANITIZE)
    message(FATAL_ERROR "KELVO_SANITIZE and KELVO_SANITIZE_THREAD exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)
