# Instrumented builds. KWIL_SANITIZER selects one; each lives in a build directory of its own
# beside build/ (scripts/lib/setup.sh: build-asan/, build-tsan/, build-fuzz/):
#   (empty)   the normal build: everything, benchmarks included
#   address   AddressSanitizer + UndefinedBehaviorSanitizer; target kwil_tests builds every
#             test program and what the tests run
#   thread    ThreadSanitizer; target kwil_thread_tests builds the test programs marked
#             THREADS (cmake/Testing.cmake), run with `ctest -L threads`
#   fuzzer    libFuzzer with ASan + UBSan (clang only); target kwil_fuzz builds the fuzz
#             targets of fuzz/, and nothing else is configured
# Instrumented builds are lean: -O1 -g1 (line tables for the reports), assertions kept, no
# benchmarks. The suppression files for the engine live in scripts/sanitizers/.
set(KWIL_SANITIZER "" CACHE STRING "Instrumented build: empty, address, thread or fuzzer")
set_property(CACHE KWIL_SANITIZER PROPERTY STRINGS "" address thread fuzzer)

if(KWIL_SANITIZER STREQUAL "")
  return()
endif()

if(NOT KWIL_SANITIZER MATCHES "^(address|thread|fuzzer)$")
  message(FATAL_ERROR "KWIL_SANITIZER: want address, thread or fuzzer, got \"${KWIL_SANITIZER}\"")
endif()
if(KWIL_SANITIZER STREQUAL "fuzzer" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KWIL_SANITIZER=fuzzer needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
endif()

# A build type of its own, so that no -O2 or NDEBUG of another type creeps in.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Sanitize)
endif()
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g1" CACHE STRING "Flags of the Sanitize build type")
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "" CACHE STRING "Linker flags of the Sanitize build type")
set(CMAKE_STATIC_LINKER_FLAGS_SANITIZE "" CACHE STRING "Archiver flags of the Sanitize build type")
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "" CACHE STRING "Linker flags of the Sanitize build type")
set(CMAKE_MODULE_LINKER_FLAGS_SANITIZE "" CACHE STRING "Linker flags of the Sanitize build type")
mark_as_advanced(CMAKE_CXX_FLAGS_SANITIZE CMAKE_EXE_LINKER_FLAGS_SANITIZE CMAKE_STATIC_LINKER_FLAGS_SANITIZE
                 CMAKE_SHARED_LINKER_FLAGS_SANITIZE CMAKE_MODULE_LINKER_FLAGS_SANITIZE)

add_compile_options(-fno-omit-frame-pointer)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Some targets switch off warnings only g++ knows (-Wno-dangling-pointer).
  add_compile_options(-Wno-unknown-warning-option)
endif()
if(KWIL_SANITIZER STREQUAL "address")
  # Undefined behaviour stops the program like a memory error does, so no report is lost
  # among passing tests.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KWIL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
else()
  # Libraries get the coverage instrumentation only; fuzz/CMakeLists.txt links each target
  # with libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
