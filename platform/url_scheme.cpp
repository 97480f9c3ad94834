/*
 * Builds the desktop entry that makes the application a URL scheme's handler, and the escaping
 * behind its Exec line. desktop_entry checks the scheme, name and path, escapes the name as a
 * string value, and writes the path through exec_argument followed by the %u field code; runs_bare
 * tells whether a path can stand bare on that line for xdg-open.
 */
#include "platform/url_scheme.hpp"

#include <algorithm>

namespace platform::url_scheme {

namespace {

// Lower case only: a first letter a-z, then letters, digits, '+', '-' or '.', so "Foo" or "1x" is
// refused.
bool valid_scheme(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !lower(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return lower(c) || digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Any C0 control or DEL; a line break would split the entry's lines.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

}  // namespace

// For "foo" this gives "foo-url-handler.desktop".
std::string entry_file_name(std::string_view scheme) { return std::string(scheme) + "-url-handler.desktop"; }

std::string exec_argument(std::string_view arg) {
  // Quoted only when it holds a reserved character: xdg-open's own reader of
  // Exec lines (xdg-utils 1.1) takes the quotes for part of the program's
  // name and runs nothing.
  if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string_view::npos) {
    std::string bare;
    for (char c : arg) {
      // Bare or quoted, '%' is doubled, since a single one starts a field code such as %u.
      if (c == '%') bare.push_back('%');
      bare.push_back(c);
    }
    return bare;
  }
  // The quoting rule of Exec, then the escapes of a string value over it:
  // a literal backslash ends up as four.
  std::string quoted;
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  // For example `/opt/my app$` becomes `/opt/my app\$` under the Exec rule and then, as a string
  // value, `"/opt/my app\\$"`.
  std::string out = "\"";
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool runs_bare(std::string_view program) {
  return !program.empty() && std::all_of(program.begin(), program.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' and every shell or quoting character fail the test while bytes from 0x80 pass, so
    // "/usr/bin/app" runs bare and "/home/u/My App" does not.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           std::string_view("/._-+,@=:").find(ch) != std::string_view::npos;
  });
}

qv::Result<std::string> desktop_entry(std::string_view scheme, std::string_view app_name,
                                      const std::filesystem::path& executable) {
  if (!valid_scheme(scheme)) return qv::fail("Not a URL scheme: " + std::string(scheme));
  if (app_name.empty() || has_control(app_name)) return qv::fail("The application's name cannot go in a desktop entry");
  const std::string exe = executable.string();
  if (!executable.is_absolute() || has_control(exe))
    return qv::fail("The application's path cannot go in a desktop entry");
  std::string name;
  // Only the backslash needs escaping in the Name value; control characters were refused above.
  for (char c : app_name) {
    if (c == '\\')
      name += "\\\\";
    else
      name.push_back(c);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + exec_argument(exe) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
}

}  // namespace platform::url_scheme
