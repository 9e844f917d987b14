/*
 * Names this thread "main" and runs the app, which never returns.
 */
#include "framework/app.hpp"
#include "kelto/app.hpp"

int main() {
  fw::set_thread_name("main");
  kelto::app_main();
}
