#pragma once
// The "global-shortcut" component: system-wide shortcuts registered with the
// host's key grab. Every press and release of a registered shortcut goes to
// one handler, on the main thread.

#include "framework/app.hpp"
#include "platform/hotkey_parse.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace fw {

using ShortcutHandler = std::function<void(AppHandle, const platform::hotkey::Shortcut&, ShortcutState)>;

// Page commands:
//   "plugin:global-shortcut|register" {shortcut: string} -> null
//   "plugin:global-shortcut|unregister" {shortcut: string} -> null
//   "plugin:global-shortcut|is_registered" {shortcut: string} -> bool
//   "plugin:global-shortcut|unregister_all" {} -> null
class GlobalShortcutComponent : public Component {
 public:
  // any thread. `handler` gets every press and release, on the main thread.
  explicit GlobalShortcutComponent(ShortcutHandler handler = {});
  std::string name() const override { return "global-shortcut"; }  // any thread

  // main thread. Installs this component as the application's shortcut
  // receiver. Called by the builder; call it yourself when the component is
  // made after the application was built.
  qv::Result<void> init(AppHandle app, const Json& config) override;
  // main thread
  bool handle(AppHandle app, const std::string& command, const InvokeRequest& req, const Resolver& resolver) override;

  // any thread. Replaces the one handler.
  void set_handler(ShortcutHandler handler);

  // main thread. Fails when the host cannot grab it or it is registered already.
  qv::Result<void> register_shortcut(AppHandle app, const platform::hotkey::Shortcut& shortcut);
  // main thread. Parses, then registers.
  qv::Result<void> register_text(AppHandle app, std::string_view text);
  // main thread. Fails when it was not registered.
  qv::Result<void> unregister_shortcut(AppHandle app, const platform::hotkey::Shortcut& shortcut);
  // main thread
  void unregister_all(AppHandle app);
  // any thread
  bool is_registered(const platform::hotkey::Shortcut& shortcut) const;
  std::vector<platform::hotkey::Shortcut> registered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  CommandTable commands_;
};

}  // namespace fw
