# The menu bar on real GTK windows (Xvfb + openbox). Focus, real key presses
# and window-manager states need the desktop to themselves: RUN_SERIAL.
pkg_check_modules(KELTO_MENU_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(menu_test menu_test.cpp)
target_link_libraries(menu_test PRIVATE GTest::gtest_main kelto_framework kelto_test_support PkgConfig::KELTO_MENU_TEST_GTK)
gtest_discover_tests(menu_test PROPERTIES LABELS integration RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
