# Helpers shared by the project's CMake files.

# orvik_test(NAME SOURCES... [LIBS libs...] [LABELS labels...]): a GoogleTest program registered
# with CTest, each test named "NAME.Suite.Case". Label "nosan" keeps a program out of the
# sanitizer pass (say why where it is used); "e2e" marks end-to-end tests.
function(orvik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orvik_testsupport ${T_LIBS} GTest::gtest GTest::gtest_main)
  # One environment entry only: a list here would be split by the discovered tests' properties.
  set(props TIMEOUT 300 ENVIRONMENT "ORVIK_BUILD_OUT=${ORVIK_OUT}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
