# The compiled-in application context: identity, icon, embedded page, the
# permission manifests and the resolved grant table with the framework's check.
kelto_unit_test(config_test config_context_test.cpp config_permissions_test.cpp)
target_link_libraries(config_test PRIVATE kelto_config kelto_url kelto_base)
# The pattern-failure tests feed the grant compiler a table of their own.
target_include_directories(config_test PRIVATE ${PROJECT_SOURCE_DIR}/config/src)
