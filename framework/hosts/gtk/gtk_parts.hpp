#pragma once
// Pieces of the desktop host kept apart from the windows: the tray icon and
// the global-shortcut grabs. main thread only, like everything of the host.

#include "base/error.hpp"
#include "framework/host.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace fw::gtk {

class Tray {
 public:
  // The icon's pixels are written to a private folder as a PNG for the
  // indicator to name. `on_item` receives a clicked item's id.
  static qv::Result<std::unique_ptr<Tray>> create(const TrayConfig& config,
                                                  std::function<void(const std::string&)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  qv::Result<void> set_menu(const MenuModel& menu);
  void set_tooltip(std::string_view tooltip);
  // Text, enabled state and check mark of one item of the current menu.
  void update(const MenuItemModel& item);
  const std::string& id() const { return id_; }

  struct Impl;

 private:
  Tray() = default;
  std::string id_;
  std::unique_ptr<Impl> impl_;
};

class Shortcuts {
 public:
  // `sink` receives one press and one release per hold of a registered key.
  explicit Shortcuts(std::function<void(uint32_t, ShortcutState)> sink);
  ~Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  // Grabs the key on the root window with every CapsLock/NumLock variant;
  // fails when another client holds the grab or the key has no key code.
  qv::Result<void> add(uint32_t id, const ShortcutSpec& spec);
  void remove(uint32_t id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The X keysym of a platform key (0 when it has none). any thread.
unsigned long keysym_of(uint32_t key);

}  // namespace fw::gtk
