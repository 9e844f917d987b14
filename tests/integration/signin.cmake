# Sign-in server over real loopback sockets, and its callback page in a real
# headless Chromium.
kelto_integration_test(signin_server_test ${CMAKE_CURRENT_LIST_DIR}/signin_server_test.cpp)
target_link_libraries(signin_server_test PRIVATE kelto_signin_server)

find_package(nlohmann_json REQUIRED)
# One CTest test for the whole program, so that one Chromium serves every case.
add_executable(signin_browser_test
  ${CMAKE_CURRENT_LIST_DIR}/signin_browser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signin_chromium.cpp)
target_link_libraries(signin_browser_test PRIVATE GTest::gtest_main kelto_signin_server kelto_test_support nlohmann_json::nlohmann_json)
add_test(NAME signin_browser_test COMMAND signin_browser_test)
set_tests_properties(signin_browser_test PROPERTIES LABELS integration TIMEOUT 600)
# The same page, leaving for a product site that the test's proxy answers.
kelto_embed_text(signin_browser_test CALLBACK_PAGE_FOR_TEST ${PROJECT_SOURCE_DIR}/src/signin/callback.html
  NAMESPACE kelto::signin_test_page
  REPLACE @KELTO_PRODUCT_SITE@ http://product.invalid)

# The hand-over into a real window `main` through the framework. It moves
# focus between windows, so it runs alone.
add_executable(signin_handover_test ${CMAKE_CURRENT_LIST_DIR}/signin_handover_test.cpp)
target_link_libraries(signin_handover_test PRIVATE GTest::gtest_main kelto_app kelto_test_support)
gtest_discover_tests(signin_handover_test PROPERTIES LABELS integration RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
