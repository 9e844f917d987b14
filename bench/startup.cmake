# Start-up and memory: bin/kelto against a bare GTK 3 + WebKitGTK 4.1 window
# (bare_webview) showing the same loopback page. Needs a build whose
# KELTO_URL is http://127.0.0.1:<port> (make bench configures build-bench so).
add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::KELTO_BENCH_GTK PkgConfig::KELTO_BENCH_WEBKIT)

add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE kelto_bench_support kelto_base)
add_dependencies(startup_bench kelto bare_webview)
