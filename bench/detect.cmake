# The detection benchmark runs the system's detection handling, fed directly and through the
# driver channel against the tests' fake device.
target_link_libraries(bench_detect PRIVATE orvik_system)
target_sources(bench_detect PRIVATE ${PROJECT_SOURCE_DIR}/tests/driver/fake_qxfilter.cpp)
target_include_directories(bench_detect PRIVATE ${PROJECT_SOURCE_DIR}/tests/driver)
