# The on-access benchmark: the monitor with the real engine and the compressed-layer walk.
target_link_libraries(bench_onaccess PRIVATE orvik_onaccess orvik_deepscan)
# The real service's CPU per scanned file (Service/* rows).
target_sources(bench_onaccess PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/onaccess/service_cpu.cpp)
