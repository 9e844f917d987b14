# The application (kelto_app) on the real framework under Xvfb, against
# loopback fixture sites. app_focus_test needs the window manager's focus and
# the desktop's one notification server to itself: RUN_SERIAL.
pkg_check_modules(KELTO_APP_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)

add_library(kelto_app_test_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/app_harness.cpp)
target_link_libraries(kelto_app_test_harness PUBLIC kelto_app kelto_test_support GTest::gtest)

kelto_integration_test(app_integration_test ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp)
target_link_libraries(app_integration_test PRIVATE kelto_app_test_harness PkgConfig::KELTO_APP_TEST_GTK)

add_executable(app_focus_test ${CMAKE_CURRENT_LIST_DIR}/app_focus_test.cpp)
target_link_libraries(app_focus_test PRIVATE kelto_app_test_harness GTest::gtest_main)
gtest_discover_tests(app_focus_test PROPERTIES LABELS integration RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)

# Start-up failures: the real binary, and a helper that starts the app with a
# builder origin given on its command line.
add_executable(app_start_helper ${CMAKE_CURRENT_LIST_DIR}/app_start_helper.cpp)
target_link_libraries(app_start_helper PRIVATE kelto_app)
kelto_integration_test(app_start_test ${CMAKE_CURRENT_LIST_DIR}/app_start_test.cpp)
target_link_libraries(app_start_test PRIVATE kelto_test_support)
target_compile_definitions(app_start_test PRIVATE
  KELTO_APP_BINARY="$<TARGET_FILE:kelto>"
  KELTO_APP_START_HELPER="$<TARGET_FILE:app_start_helper>")
add_dependencies(app_start_test kelto app_start_helper)
