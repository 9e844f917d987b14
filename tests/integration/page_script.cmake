# The page script in real application windows against a loopback fixture
# builder page.
set(KELTO_PAGE_SCRIPT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(kelto_page_script_harness STATIC ${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_harness.cpp)
target_link_libraries(kelto_page_script_harness PUBLIC kelto_test_support kelto_app kelto_page_script GTest::gtest)
target_compile_definitions(kelto_page_script_harness PRIVATE
  KELTO_PAGE_SCRIPT_FIXTURES="${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_fixtures")

kelto_integration_test(page_script_integration_test ${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_test.cpp)
target_link_libraries(page_script_integration_test PRIVATE kelto_page_script_harness)
