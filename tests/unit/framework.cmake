kelto_unit_test(framework_unit_test
  ${CMAKE_CURRENT_LIST_DIR}/framework_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_opener_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_permissions_test.cpp)
# The opener gate is checked against the manifests the app ships.
target_link_libraries(framework_unit_test PRIVATE kelto_framework_core kelto_config)
target_include_directories(framework_unit_test PRIVATE ${PROJECT_SOURCE_DIR}/src/framework/core)
target_include_directories(framework_unit_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
