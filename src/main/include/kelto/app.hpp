#pragma once
// The Kelto application: start-up, the setup hook and main window, the menu,
// the page commands, the main window's navigation and new-window rules and
// the attention notice. Built on the framework's public API only.
#include "kelto/app/attention.hpp"
#include "kelto/app/menu.hpp"
#include "kelto/app/page_commands.hpp"
#include "kelto/app/settings.hpp"
#include "kelto/app/setup.hpp"
#include "kelto/app/start.hpp"
#include "kelto/app/window_rules.hpp"
