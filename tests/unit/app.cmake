# The application's pure rules: page-command address checks, text limits,
# origin and identity-provider tests, the attention notice's clock rule, the
# start script's text.
kelto_unit_test(app_test ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp)
target_link_libraries(app_test PRIVATE kelto_app)

# The identity-provider hosts this build was configured with, read as CMake
# reads the setting (a list: semicolon-separated, empty pieces left out), as
# a C++ initializer list: the compiled settings must hold exactly these.
set(configured_idp_hosts ${KELTO_IDP_HOSTS})
list(REMOVE_ITEM configured_idp_hosts "")
list(TRANSFORM configured_idp_hosts REPLACE "([\\\\\"])" "\\\\\\1")
list(TRANSFORM configured_idp_hosts PREPEND "\"")
list(TRANSFORM configured_idp_hosts APPEND "\"")
list(JOIN configured_idp_hosts ", " configured_idp_hosts)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/configured_settings.hpp CONTENT
"#pragma once
// Generated from the CMake cache: KELTO_IDP_HOSTS as configured.
#define KELTO_CONFIGURED_IDP_HOSTS {${configured_idp_hosts}}
")
target_include_directories(app_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
