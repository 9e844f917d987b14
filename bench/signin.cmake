# The sign-in server under load and with silent peers, in a child process.
add_executable(signin_bench ${CMAKE_CURRENT_LIST_DIR}/signin_bench.cpp)
target_link_libraries(signin_bench PRIVATE kelto_bench_support kelto_signin_server)
