# The page script in real application windows against a loopback fixture
# builder page.
set(KELTO_PAGE_SCRIPT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(kelto_page_script_harness STATIC ${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_harness.cpp)
target_link_libraries(kelto_page_script_harness PUBLIC kelto_test_support kelto_app kelto_page_script GTest::gtest)
target_compile_definitions(kelto_page_script_harness PRIVATE
  KELTO_PAGE_SCRIPT_FIXTURES="${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_fixtures")

kelto_integration_test(page_script_integration_test ${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_test.cpp)
target_link_libraries(page_script_integration_test PRIVATE kelto_page_script_harness)

# The real pointer needs the desktop to itself: RUN_SERIAL.
add_executable(page_script_pointer_test ${KELTO_PAGE_SCRIPT_TEST_DIR}/page_script_pointer_test.cpp)
target_link_libraries(page_script_pointer_test PRIVATE kelto_page_script_harness GTest::gtest_main)
gtest_discover_tests(page_script_pointer_test PROPERTIES LABELS integration RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
