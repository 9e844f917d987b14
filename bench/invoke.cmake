# Page command round trip: the app's notify through __KELTO_INVOKE__ against a
# raw WebKit script message with reply, in one process.
add_executable(invoke_bench ${CMAKE_CURRENT_LIST_DIR}/invoke_bench.cpp)
target_link_libraries(invoke_bench PRIVATE kelto_bench_support kelto_app kelto_framework_testing
  PkgConfig::KELTO_BENCH_GTK PkgConfig::KELTO_BENCH_WEBKIT)
