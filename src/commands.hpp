#pragma once
// The application's own commands, open to every window.

#include "framework/app.hpp"

namespace lib {

fw::CommandTable command_table();

}  // namespace lib
