# The detection benchmark runs the system's detection handling.
target_link_libraries(bench_detect PRIVATE orvik_system)
