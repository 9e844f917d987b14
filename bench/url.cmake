# URL parser benchmark: every input of WPT's urltestdata.json.
if(benchmark_FOUND)
  add_executable(url_bench ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp)
  target_link_libraries(url_bench PRIVATE kelto_url benchmark::benchmark)
  target_compile_definitions(url_bench PRIVATE KELTO_WPT_URL_DIR="${CMAKE_SOURCE_DIR}/tests/data/wpt/url")
endif()
