# The Scan Now benchmark drives the installed service: it lays out a root with orvik-setup,
# starts Orvik.exe under orvik-sc and requests the scan through the registry.
target_link_libraries(bench_scannow PRIVATE orvik_ptn)
add_dependencies(bench_scannow Orvik orvik-setup orvik-sc zuvint QxXPFlt demo_patterns)
target_compile_definitions(bench_scannow PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
