# Single instance between real processes: a small app started several times,
# and a raw socket peer that the tests run as another user.
set(KELTO_SI_CORE ${PROJECT_SOURCE_DIR}/src/framework/core)

add_executable(single_instance_app single_instance_app.cpp)
target_link_libraries(single_instance_app PRIVATE kelto_framework)

add_executable(single_instance_peer single_instance_peer.cpp ${KELTO_SI_CORE}/single_instance_protocol.cpp)
target_include_directories(single_instance_peer PRIVATE ${KELTO_SI_CORE})
target_link_libraries(single_instance_peer PRIVATE kelto_base Threads::Threads)

add_executable(single_instance_process_test single_instance_test.cpp ${KELTO_SI_CORE}/single_instance_protocol.cpp)
target_include_directories(single_instance_process_test PRIVATE ${KELTO_SI_CORE})
find_package(nlohmann_json REQUIRED)
target_link_libraries(single_instance_process_test PRIVATE GTest::gtest_main kelto_base kelto_test_support nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(single_instance_process_test PRIVATE
  SINGLE_INSTANCE_APP="$<TARGET_FILE:single_instance_app>"
  SINGLE_INSTANCE_PEER="$<TARGET_FILE:single_instance_peer>")
add_dependencies(single_instance_process_test single_instance_app single_instance_peer)
gtest_discover_tests(single_instance_process_test PROPERTIES LABELS integration TIMEOUT 300 DISCOVERY_TIMEOUT 60)

# Both ends of the connection over real Unix sockets, with threads and forked
# children as peers (some as another user): a time limit keeps a broken peer
# from holding the run.
add_executable(single_instance_socket_test single_instance_socket_test.cpp ${KELTO_SI_CORE}/single_instance_protocol.cpp)
target_include_directories(single_instance_socket_test PRIVATE ${KELTO_SI_CORE})
target_link_libraries(single_instance_socket_test PRIVATE GTest::gtest_main kelto_base Threads::Threads)
gtest_discover_tests(single_instance_socket_test PROPERTIES LABELS integration TIMEOUT 120 DISCOVERY_TIMEOUT 60)
