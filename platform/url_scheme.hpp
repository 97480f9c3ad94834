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
//
// Debian's xdg-open (1.1) runs a quoted Exec program with the quotes as
// part of its name, so an executable whose path needs quoting (a blank in
// it) is named through a symbolic link "<scheme>-url-handler" in
// `link_dir` (made owner-only when missing), when that path needs none.
// Without such a folder the entry names the executable quoted, as the
// desktop entry rules want it; launchers that follow them run it.
qv::Result<void> register_handler(std::string_view scheme, std::string_view app_name,
                                  const std::filesystem::path& executable = {},
                                  const std::filesystem::path& link_dir = {});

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

// any thread. Whether xdg-open 1.1 runs `program` named bare on an Exec
// line: no character that needs quoting, escaping or doubling there, and
// none its shell would expand.
bool runs_bare(std::string_view program);

}  // namespace platform::url_scheme
