# The pipeline benchmark runs the system's driver channel against the tests' fake device.
target_link_libraries(bench_pipeline PRIVATE orvik_system)
target_sources(bench_pipeline PRIVATE ${PROJECT_SOURCE_DIR}/tests/driver/fake_qxfilter.cpp)
target_include_directories(bench_pipeline PRIVATE ${PROJECT_SOURCE_DIR}/tests/driver)
