# The opener against a real default application (private XDG mimeapps.list and
# .desktop files per test).
pkg_check_modules(KELTO_OPENER_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(opener_test opener_test.cpp)
target_link_libraries(opener_test PRIVATE GTest::gtest_main kelto_framework kelto_config kelto_test_support
  PkgConfig::KELTO_OPENER_TEST_GTK)
gtest_discover_tests(opener_test PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
