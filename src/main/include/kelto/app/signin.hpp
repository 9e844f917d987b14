#pragma once
// The sign-in hand-off: a loopback web server that brings a sign-in finished
// in the user's browser back to the main window.

#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "kelto/signin/server.hpp"

namespace kelto {

// Opens the sign-in listener on 127.0.0.1 at a port the system picks, draws
// the run's token and starts the listener thread, which serves the callback
// page and hands the posted secret to the window `main` through `app`, at
// `builder_origin` (the raw text, parsed per hand-over). The process's limit
// on open descriptors stays as it was found (every program the app starts
// inherits it); the listener holds connections within that limit less 256
// descriptors left to the rest of the app (half of it under a limit below 512).
//
// Returns the callback address "http://127.0.0.1:<port>/cb?st=<token>", or ""
// when the listening socket cannot be opened (then no random bytes are drawn
// and no thread starts). A random source or listener thread that fails is a
// fatal report ("random" / "failed to spawn thread"). Call once, on the main
// thread, from the setup hook; it never waits for a connection.
std::string start_signin_server(const fw::app_handle& app, std::string_view builder_origin);

namespace signin {

// The hand-over that start_signin_server gives its connections: posts one
// piece of work to the event loop that looks up the window `main` and, if it
// exists, navigates it to the address, then unminimizes, shows and focuses
// it. Results are ignored. Callable from any thread; it never waits.
hand_over_fn main_window_hand_over(fw::app_handle app);

}  // namespace signin

}  // namespace kelto
