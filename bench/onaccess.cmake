# The on-access benchmark: the monitor with the real engine and the compressed-layer walk.
target_link_libraries(bench_onaccess PRIVATE orvik_onaccess orvik_deepscan)
