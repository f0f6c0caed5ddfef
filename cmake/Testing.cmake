include(GoogleTest)

# kwil_gtest(NAME SOURCES... LIBS ...): one GoogleTest program, its cases registered with ctest.
# Tests that need a server are named *_pgtest / *_redistest and skip when the server's
# environment variable (set by scripts/test) is missing.
function(kwil_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KWIL_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KWIL_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests"
    KWIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# kwil_bench(NAME SOURCES... LIBS ...): one Google Benchmark program in build/bench.
function(kwil_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
