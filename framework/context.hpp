#pragma once
// The application context: the compiled application definition, the resolved
// permission table and the embedded asset table. Built once before the event
// loop starts; immutable afterwards.

#include "framework/types.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// One embedded file: its key ("/index.html") and its complete brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const uint8_t> brotli;
  std::size_t plain_size;
};

struct AssetSet {
  std::vector<EmbeddedAsset> assets;                           // looked up by exact key
  std::vector<std::string> global_hashes;                      // script-source expressions
  std::map<std::string, std::vector<std::string>> page_hashes; // per page; may be empty
};

// One grant of the resolved permission table.
struct GrantEntry {
  bool local_only = true;
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
};

// command identifier ("plugin:window|hide") -> its grant entries
using ResolvedPermissions = std::map<std::string, std::vector<GrantEntry>>;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key file, standard base64, one line
};

struct PackageInfo {
  std::string name;
  std::string version;  // semantic version
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct TrayDefinition {
  std::string id;
  std::string icon_path;
  std::vector<uint8_t> icon_rgba;
  uint32_t icon_width = 0;
  uint32_t icon_height = 0;
  std::string tooltip;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::optional<TrayDefinition> tray;
  std::vector<std::string> deep_link_schemes;
  Json plugins = Json::object();  // component name -> its setting
  UpdaterConfig updater;
  std::string frontend_dist;  // "../dist"
  std::string dev_url;        // development server address
  std::vector<std::string> bundle_icons;
  std::optional<std::string> csp;  // none configured
  bool macos_private_api = false;
  bool with_global_script = false;
  PackageInfo package;
  ResolvedPermissions permissions;
  AssetSet assets;
};

// Built from the generated definition; fails (with the framework's wording)
// when the development address is not a URL or the version not a semantic
// version. Defined in the generated translation unit. any thread.
Context generate_context();

// Checks that a text is a semantic version ("1.0.5", "2.0.0-rc.1+b7").
bool is_semver(std::string_view text);

}  // namespace fw
