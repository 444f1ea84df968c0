# Helpers shared by the project's CMake files.

# orvik_test(NAME SOURCES... [LIBS libs...]): a GoogleTest program registered with CTest.
function(orvik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orvik_testsupport ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "ORVIK_BUILD_OUT=${ORVIK_OUT};ORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
