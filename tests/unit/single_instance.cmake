# Single-instance socket: path, message codec, both ends over real sockets.
# The sources are compiled in directly so the test does not wait on the rest
# of the framework core.
kelto_unit_test(single_instance_test
  single_instance_test.cpp
  ${PROJECT_SOURCE_DIR}/src/framework/core/single_instance_protocol.cpp)
target_include_directories(single_instance_test PRIVATE ${PROJECT_SOURCE_DIR}/src/framework/core)
target_link_libraries(single_instance_test PRIVATE Threads::Threads)
