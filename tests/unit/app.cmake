# The application's pure rules: page-command address checks, text limits,
# origin and identity-provider tests, the attention notice's clock rule, the
# start script's text.
kelto_unit_test(app_test ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp)
target_link_libraries(app_test PRIVATE kelto_app)
