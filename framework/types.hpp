#pragma once
// Plain values shared by the framework, its hosts and the application.
// Units: physical pixels are integers, logical points are doubles; a monitor
// has a physical position and size and a scale factor.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw {

// Ordered: objects keep the order their keys were written in (records reach
// the pages with their fields in declaration order).
using Json = nlohmann::ordered_json;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Either unit, as window positions are set in one or the other.
struct Position {
  enum class Unit { Physical, Logical } unit = Unit::Physical;
  double x = 0;
  double y = 0;
  static Position physical(int32_t x, int32_t y) { return {Unit::Physical, double(x), double(y)}; }
  static Position logical(double x, double y) { return {Unit::Logical, x, y}; }
  // Rounded to the nearest pixel; nullopt when not finite or beyond the
  // range of a pixel coordinate.
  std::optional<PhysicalPosition> to_physical(double scale) const;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  // The part not taken by panels and docks; the whole monitor when unknown.
  std::optional<PhysicalPosition> work_position;
  std::optional<PhysicalSize> work_size;
  bool operator==(const Monitor&) const = default;
};

// Where a page was loaded from: the application's own assets or elsewhere.
enum class Origin { Local, Remote };

struct WindowConfig {
  std::string label;
  std::string url;  // relative page address such as "index.html?view=float"
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool content_protected = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<LogicalPosition> position;  // none: the window system places it
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  // The webview's values.
  bool javascript_enabled = true;
  bool zoom_hotkeys = false;
  // Whether the window takes file drops for the application. A drop never
  // reaches the page itself, whatever this says: a webview follows what is
  // dropped on it (a link, a file) and would leave our pages. The hosts hand
  // no drop to the application yet, as nothing here listens for one.
  bool drag_drop_enabled = true;
  bool link_previews = true;
  bool incognito = false;
  std::optional<std::string> user_agent;
};

// Tray and menus.
struct MenuItemModel {
  enum class Kind { Normal, Check, Separator } kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool operator==(const MenuItemModel&) const = default;
};
struct MenuModel {
  std::vector<MenuItemModel> items;
};

struct TrayConfig {
  std::string id;
  std::vector<uint8_t> icon_rgba;  // 8-bit RGBA, row-major
  uint32_t icon_width = 0;
  uint32_t icon_height = 0;
  std::string tooltip;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

}  // namespace fw
