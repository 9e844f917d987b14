# Notifications against the session's notification server (dunst). The tests
# close and read dunst's notifications, so they run alone.
pkg_check_modules(KELTO_NOTIFICATION_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
find_package(nlohmann_json REQUIRED)
add_executable(notification_test notification_test.cpp)
target_link_libraries(notification_test PRIVATE GTest::gtest_main kelto_framework kelto_test_support
                      PkgConfig::KELTO_NOTIFICATION_TEST_GTK nlohmann_json::nlohmann_json)
gtest_discover_tests(notification_test PROPERTIES LABELS integration RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
