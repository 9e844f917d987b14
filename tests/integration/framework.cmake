# The framework core against the real GTK/WebKit backend, and the small test
# support library other integration tests reuse (event loop, loopback fixture
# server, private HOME/XDG folders, helper child processes).
add_library(kelto_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/fixture_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/private_dirs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/process_tree.cpp)
target_include_directories(kelto_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(kelto_test_support PUBLIC kelto_framework_testing Threads::Threads)

# A main() that runs the tests in a child and reaps every process they leave
# behind (web engine helpers); link it in place of GoogleTest's main.
add_library(kelto_test_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/reaping_main.cpp)
target_link_libraries(kelto_test_main PUBLIC kelto_test_support GTest::gtest)

add_executable(framework_exit_helper ${CMAKE_CURRENT_LIST_DIR}/framework_exit_helper.cpp)
target_link_libraries(framework_exit_helper PRIVATE kelto_framework)

kelto_integration_test(framework_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/framework_test_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_pages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_lifecycle_test.cpp)
target_link_libraries(framework_integration_test PRIVATE kelto_test_main kelto_test_support)
target_compile_definitions(framework_integration_test PRIVATE
  KELTO_EXIT_HELPER="$<TARGET_FILE:framework_exit_helper>")
add_dependencies(framework_integration_test framework_exit_helper)
