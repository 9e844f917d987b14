# How the app names itself to the desktop: window class and notification hint.
pkg_check_modules(KELTO_IDENTITY_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(desktop_identity_test desktop_identity_test.cpp)
target_link_libraries(desktop_identity_test PRIVATE GTest::gtest_main kelto_framework kelto_test_support
                      PkgConfig::KELTO_IDENTITY_TEST_GTK)
gtest_discover_tests(desktop_identity_test PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
