#pragma once
// The "shell" component: opens web and mail addresses with the desktop's
// opener. Only http, https and mailto addresses are opened; anything else
// (files, other schemes, text that is not an address) is refused, so a page
// cannot make us run or open a local program.

#include "framework/app.hpp"

#include <string>
#include <string_view>

namespace fw {

struct ShellOptions {
  // The opener program, found on PATH; it gets the address as its one argument.
  std::string opener = "xdg-open";
};

// any thread. Whether `url` is an address the shell component opens: an
// http or https URL with a host, or a mailto URL with a recipient, without
// blanks or control characters.
qv::Result<void> check_openable_url(std::string_view url);

// any thread. Checks `url`, then starts `opener url` without waiting for it.
qv::Result<void> open_url(std::string_view url, const std::string& opener = "xdg-open");

// Page command: "plugin:shell|open" {path: string} -> null.
class ShellComponent : public Component {
 public:
  explicit ShellComponent(ShellOptions options = {});             // any thread
  std::string name() const override { return "shell"; }           // any thread
  // main thread
  bool handle(AppHandle app, const std::string& command, const InvokeRequest& req, const Resolver& resolver) override;

 private:
  ShellOptions options_;
  CommandTable commands_;
};

}  // namespace fw
