# Window geometry with real windows: a small app run more than once against
# one config folder (one per test), under a real window manager.
set(KELTO_WS_CORE ${PROJECT_SOURCE_DIR}/src/framework/core)

add_executable(window_state_app window_state_app.cpp)
target_link_libraries(window_state_app PRIVATE kelto_framework)

find_package(nlohmann_json REQUIRED)
add_executable(window_state_window_test window_state_test.cpp ${KELTO_WS_CORE}/window_state_file.cpp)
target_include_directories(window_state_window_test PRIVATE ${KELTO_WS_CORE})
target_link_libraries(window_state_window_test PRIVATE GTest::gtest_main kelto_base kelto_test_support nlohmann_json::nlohmann_json)
target_compile_definitions(window_state_window_test PRIVATE WINDOW_STATE_APP="$<TARGET_FILE:window_state_app>")
add_dependencies(window_state_window_test window_state_app)
gtest_discover_tests(window_state_window_test PROPERTIES LABELS integration TIMEOUT 300 DISCOVERY_TIMEOUT 60)
