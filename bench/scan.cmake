# The scan benchmark drives the real drivers (ZuviNt.sys, QxXPFlt.sys) through the system's channel.
target_link_libraries(bench_scan PRIVATE orvik_system orvik_ptn orvik_engine)
add_dependencies(bench_scan zuvint QxXPFlt)
