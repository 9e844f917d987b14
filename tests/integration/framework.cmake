# The framework core against the real GTK/WebKit backend.
add_executable(framework_exit_helper ${CMAKE_CURRENT_LIST_DIR}/framework_exit_helper.cpp)
target_link_libraries(framework_exit_helper PRIVATE kelto_framework)

kelto_integration_test(framework_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/framework_test_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_pages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_downloads_test.cpp)
target_link_libraries(framework_integration_test PRIVATE kelto_test_main kelto_test_support)
target_compile_definitions(framework_integration_test PRIVATE
  KELTO_EXIT_HELPER="$<TARGET_FILE:framework_exit_helper>")
add_dependencies(framework_integration_test framework_exit_helper)
