#pragma once
#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/context.hpp"
#include "framework/menu.hpp"
#include "framework/plugins.hpp"
#include "framework/window.hpp"
