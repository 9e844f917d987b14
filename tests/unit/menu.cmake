# Menu texts, shortcuts and the menu model: platform-neutral logic of the
# framework core.
kelto_unit_test(menu_text_test menu_text_test.cpp menu_model_test.cpp)
target_include_directories(menu_text_test PRIVATE ${PROJECT_SOURCE_DIR}/src/framework/core)
target_link_libraries(menu_text_test PRIVATE kelto_framework_core)
