# Menu texts and shortcuts: pure logic of the GTK menu bar, built without GTK.
kelto_unit_test(menu_text_test menu_text_test.cpp ${PROJECT_SOURCE_DIR}/src/framework/gtk/gtk_menu_text.cpp)
target_include_directories(menu_text_test PRIVATE ${PROJECT_SOURCE_DIR}/src/framework/gtk)
target_link_libraries(menu_text_test PRIVATE kelto_framework_core)
