#pragma once
// Registration of the application as the user's handler of its URL scheme,
// so that a browser hands "quorvelin://..." links to it (and so, through the
// single-instance hand-over, to the running instance). The backend is chosen
// at link time (platform/linux: a desktop entry in the user's applications
// folder, made the scheme's default with xdg-mime; platform/fake: recorded).

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::url_scheme {

// any thread, blocking (it may run a helper program). Makes `executable`
// (the running one when empty) the handler of `scheme` URLs, shown as
// `app_name`. Does nothing when the registration is already in place.
qv::Result<void> register_handler(std::string_view scheme, std::string_view app_name,
                                  const std::filesystem::path& executable = {});

// ---- shared by the backends ----

// any thread. The desktop entry's file name for `scheme`.
std::string entry_file_name(std::string_view scheme);

// any thread. The whole desktop entry; fails for a scheme that is not one
// (letters, digits, "+", "-", "." after a first letter), or a name or path
// that a desktop entry cannot carry (control characters).
qv::Result<std::string> desktop_entry(std::string_view scheme, std::string_view app_name,
                                      const std::filesystem::path& executable);

// any thread. `arg` as one argument of an Exec line, "%" doubled: bare when
// it holds no reserved character, else quoted, with the quoting escapes and
// the escapes of a string value applied.
std::string exec_argument(std::string_view arg);

}  // namespace platform::url_scheme
