# The deny-write guard's cost to other processes' opens.
target_link_libraries(bench_denywrite PRIVATE orvik_onaccess)
