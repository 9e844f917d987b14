// A minimal application with the single-instance facility, for tests that
// start it twice.
//
//   single_instance_app IDENTIFIER [ARGS...]
//
// Prints "ready" once the build is done and the event loop runs. The
// second-start callback prints one JSON line {"cwd": ..., "args": [...]}; a
// second start whose arguments hold "--quit" ends the run. A second start
// itself prints nothing and ends with status 0 during the build.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/framework.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  fw::set_thread_name("main");
  auto builder = fw::new_app_builder();
  fw::add_plugin(builder, fw::single_instance_plugin([](const fw::app_handle& app, std::vector<std::string> args,
                                                        std::string cwd) {
    const nlohmann::json line = {{"cwd", cwd}, {"args", args}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    for (const auto& a : args)
      if (a == "--quit") fw::request_exit(app);
  }));
  fw::set_setup_hook(builder, [](const fw::app_handle&) -> fw::result<void> {
    std::printf("ready\n");
    std::fflush(stdout);
    return {};
  });

  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.identifier = argv[1];
  auto built = fw::build_app(std::move(builder), std::move(context));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 2;
  }
  fw::run_app(std::move(*built));
}
