/*
 * Opens addresses for pages: check_openable_url admits only http and https addresses with a host
 * and mailto addresses with a recipient, open_url runs that check before starting the opener
 * detached, and ShellComponent puts open_url behind the "plugin:shell|open" command.
 */
#include "framework/shell.hpp"

#include "base/text.hpp"
#include "platform/process.hpp"

namespace fw {

qv::Result<void> check_openable_url(std::string_view url) {
  const qv::Error refused("only http, https and mailto addresses can be opened");
  // Space and DEL count too; bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::unexpected(qv::Error::wrap(refused, "the address contains blanks or control characters"));
  std::string_view rest;
  if (qv::istarts_with(url, "https://")) {
    rest = url.substr(8);
  } else if (qv::istarts_with(url, "http://")) {
    rest = url.substr(7);
  } else if (qv::istarts_with(url, "mailto:")) {
    // A bare "mailto:" is refused; anything after the colon is accepted unchecked.
    if (url.size() == 7) return qv::fail("a mailto address needs a recipient");
    return {};
  } else {
    return std::unexpected(refused);
  }
  // The authority must name a host: "https:///etc/passwd" and "http://:80" are not web addresses.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return qv::fail("the address has no host");
  return {};
}

qv::Result<void> open_url(std::string_view url, const std::string& opener) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  auto pid = platform::process::spawn_detached(opener, {std::string(url)});
  if (!pid) return qv::fail(fmt::format("failed to open the address: {}", pid.error().message));
  return {};
}

ShellComponent::ShellComponent(ShellOptions options) : options_(std::move(options)) {
  // The opener is copied into the handler when the component is built.
  commands_.sync("plugin:shell|open", {"path"}, [opener = options_.opener](std::string path) -> CommandResult {
    if (auto ok = open_url(path, opener); !ok) return std::unexpected(ok.error().message());
    return nullptr;
  });
}

bool ShellComponent::handle(AppHandle app, const std::string&, const InvokeRequest& req, const Resolver& resolver) {
  return commands_.dispatch(app, req, resolver);
}

}  // namespace fw
