# Window-geometry file codec, atomic save, and the restore/follow/refresh
# rules against a scripted window. The sources are compiled in directly so
# the test does not wait on the rest of the framework core.
find_package(nlohmann_json REQUIRED)
kelto_unit_test(window_state_test
  window_state_test.cpp
  ${PROJECT_SOURCE_DIR}/src/framework/core/window_state_file.cpp
  ${PROJECT_SOURCE_DIR}/src/framework/core/window_state_rules.cpp)
target_include_directories(window_state_test PRIVATE
  ${PROJECT_SOURCE_DIR}/src/framework/core
  ${PROJECT_SOURCE_DIR}/src/framework/include
  ${PROJECT_SOURCE_DIR}/src/lib/url/include)
target_link_libraries(window_state_test PRIVATE kelto_base nlohmann_json::nlohmann_json)
