/*
 * Opens a URL by starting xdg-open, detached, with it as argument.
 */
#include "platform/process.hpp"

namespace platform::process {

std::expected<pid_t, SpawnError> open_url(std::string_view url) { return spawn_detached("xdg-open", {std::string(url)}); }

}  // namespace platform::process
