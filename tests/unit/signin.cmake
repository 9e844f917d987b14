# Sign-in server: token, request rules, hand-over address, callback page.
kelto_unit_test(signin_test signin_test.cpp)
target_link_libraries(signin_test PRIVATE kelto_signin_server)
