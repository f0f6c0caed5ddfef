include(GoogleTest)

# kwil_gtest(NAME [THREADS] SOURCES... LIBS ...): one GoogleTest program, its cases registered
# with ctest. Tests that need a server are named *_pgtest / *_redistest and skip when the
# server's environment variable (set by scripts/test) is missing. THREADS marks a program whose
# cases exercise threads: its cases carry the ctest label "threads", and the ThreadSanitizer
# build runs those (cmake/Sanitizers.cmake).
# Target kwil_tests builds every test program, kwil_thread_tests the THREADS ones; programs a
# test runs (executables, fixtures) come along through the tests' own dependencies.
add_custom_target(kwil_tests)
add_custom_target(kwil_thread_tests)
function(kwil_gtest name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(kwil_tests ${name})
  set(properties "")
  if(ARG_THREADS)
    add_dependencies(kwil_thread_tests ${name})
    set(properties PROPERTIES LABELS threads)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KWIL_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KWIL_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests"
    KWIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(KWIL_SANITIZER)
    # The few tests that cannot run instrumented (a limited address space) skip.
    target_compile_definitions(${name} PRIVATE KWIL_SANITIZER="${KWIL_SANITIZER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} ${properties})
endfunction()

# kwil_bench(NAME SOURCES... LIBS ...): one Google Benchmark program in build/bench.
function(kwil_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
