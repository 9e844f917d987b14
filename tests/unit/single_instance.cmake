# Single-instance socket: path rule and message codec. The sources are
# compiled in directly so the test does not wait on the rest of the framework
# core. Both ends over real sockets: tests/integration/single_instance.cmake.
add_executable(single_instance_test
  single_instance_test.cpp
  ${PROJECT_SOURCE_DIR}/src/framework/core/single_instance_protocol.cpp)
target_include_directories(single_instance_test PRIVATE ${PROJECT_SOURCE_DIR}/src/framework/core)
target_link_libraries(single_instance_test PRIVATE GTest::gtest_main kelto_base Threads::Threads)
gtest_discover_tests(single_instance_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
