# URL parser and URL Pattern: table tests (GoogleTest) and the two WPT
# conformance runners, which CTest runs on the shipped data.
set(KELTO_WPT_DIR ${CMAKE_SOURCE_DIR}/tests/data/wpt)

add_executable(url_wpt ${CMAKE_CURRENT_LIST_DIR}/url_wpt.cpp)
target_link_libraries(url_wpt PRIVATE kelto_url)
target_compile_definitions(url_wpt PRIVATE KELTO_WPT_URL_DIR="${KELTO_WPT_DIR}/url")
add_test(NAME url_wpt COMMAND url_wpt)
set_tests_properties(url_wpt PROPERTIES LABELS unit)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/urlpattern_wpt.cpp)
  add_executable(urlpattern_wpt ${CMAKE_CURRENT_LIST_DIR}/urlpattern_wpt.cpp)
  target_link_libraries(urlpattern_wpt PRIVATE kelto_url)
  target_compile_definitions(urlpattern_wpt PRIVATE KELTO_WPT_URLPATTERN_DIR="${KELTO_WPT_DIR}/urlpattern")
  add_test(NAME urlpattern_wpt COMMAND urlpattern_wpt)
  set_tests_properties(urlpattern_wpt PROPERTIES LABELS unit)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp)
  kelto_unit_test(url_test ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp)
  target_link_libraries(url_test PRIVATE kelto_url)
endif()

# The IDNA patch table is generated from the UTS #46 mapping table in
# tests/data/tr46 and the system ICU: it must be current with both.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME idna_patch_current COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-idna-patch --check)
  set_tests_properties(idna_patch_current PROPERTIES LABELS unit)
endif()
