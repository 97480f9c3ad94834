// Build-time generator of the application context: reads the application
// definition, resolves the capability against the framework's permission
// manifests, decodes the tray icon, compresses the built web user interface
// into brotli streams, and writes one C++ translation unit.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::cerr << "gen_context: " << why << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string b64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Why `text` (a key file's content) is not a minisign public key, or "" when
// it is one: an "untrusted comment:" line, then one line of standard base64
// holding "Ed", the 8-byte key id and the 32-byte Ed25519 key; the whole file,
// encoded, is the 152 characters the definition carries. A malformed key
// would build an application whose updates are silently off.
std::string minisign_pubkey_problem(const std::string& text) {
  std::string_view rest = text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return "expected two lines (a comment and the key)";
  const std::string_view comment = rest.substr(0, nl), key = rest.substr(nl + 1);
  if (!comment.starts_with("untrusted comment:")) return "the first line is not an \"untrusted comment:\"";
  if (key.find('\n') != std::string_view::npos) return "more than two lines";
  unsigned char raw[64];
  size_t raw_len = 0;
  if (sodium_base642bin(raw, sizeof raw, key.data(), key.size(), nullptr, &raw_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return "the key line is not base64";
  if (raw_len != 2 + 8 + crypto_sign_PUBLICKEYBYTES)
    return fmt::format("the key holds {} bytes, not {}", raw_len, 2 + 8 + crypto_sign_PUBLICKEYBYTES);
  if (raw[0] != 'E' || raw[1] != 'd') return "the key is not an Ed25519 (\"Ed\") key";
  if (const size_t encoded = sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL) - 1; encoded != 152)
    return fmt::format("the file encodes to {} characters, not 152", encoded);
  return "";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

// A plain C++ string literal for any text (static storage).
std::string raw_lit(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += char(c);
    else if (c < 0x20 || c >= 0x7f)
      out += fmt::format("\\x{:02x}\"\"", c);
    else
      out += char(c);
  }
  return out + "\"";
}

// A C++ std::string expression for any text, NUL bytes included.
std::string lit(const std::string& s) { return fmt::format("std::string({}, {})", raw_lit(s), s.size()); }

std::string bytes_array(const std::string& name, const std::vector<unsigned char>& data) {
  std::string out = fmt::format("alignas(16) const uint8_t {}[{}] = {{", name, std::max<size_t>(data.size(), 1));
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out += "\n  ";
    out += fmt::format("{},", data[i]);
  }
  if (data.empty()) out += "0";
  out += "\n};\n";
  return out;
}

struct Rgba {
  uint32_t w = 0, h = 0;
  std::vector<unsigned char> px;
};

Rgba decode_png(const fs::path& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) die("cannot decode " + p.string());
  img.format = PNG_FORMAT_RGBA;
  Rgba out{img.width, img.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) die("cannot decode " + p.string());
  return out;
}

std::vector<unsigned char> brotli(const std::string& plain) {
  size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
  if (cap == 0) cap = plain.size() + 1024;
  std::vector<unsigned char> out(cap);
  size_t n = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &n, out.data()))
    die("brotli compression failed");
  out.resize(n);
  return out;
}

// permission resolution
struct Manifest {
  std::string prefix;
  std::set<std::string> commands;
  std::vector<std::string> defaults;  // command names or permission identifiers
};

std::string kebab_to_snake(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

void resolve(const std::map<std::string, Manifest>& manifests, const std::string& perm, std::vector<std::string>& out,
             int depth = 0) {
  if (depth > 8) die("permission sets nest too deep at " + perm);
  // "<manifest>:default", "<manifest>:allow-<command>", or "<manifest>" alone for "core:default"
  size_t colon = perm.rfind(':');
  if (colon == std::string::npos) die("malformed permission " + perm);
  std::string set = perm.substr(0, colon), name = perm.substr(colon + 1);
  auto it = manifests.find(set);
  if (it == manifests.end()) die("unknown permission set " + set + " in " + perm);
  const Manifest& m = it->second;
  if (name == "default") {
    for (const auto& d : m.defaults) {
      if (d.find(':') != std::string::npos)
        resolve(manifests, d, out, depth + 1);
      else
        out.push_back(m.prefix + d);
    }
    return;
  }
  if (name.starts_with("allow-")) {
    std::string cmd = kebab_to_snake(name.substr(6));
    if (!m.commands.count(cmd)) die("unknown permission " + perm);
    out.push_back(m.prefix + cmd);
    return;
  }
  if (name.starts_with("deny-")) die("deny permissions are not used by this application: " + perm);
  die("unknown permission " + perm);
}

}  // namespace

int generate(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return generate(argc, argv);
  } catch (const std::exception& e) {
    // A missing or mistyped field of the definition, named by the JSON library.
    die(std::string("the application definition is not usable: ") + e.what());
  }
}

int generate(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* k : {"--app", "--permissions", "--dist", "--pubkey", "--endpoint", "--out"})
    if (!opt.count(k)) die(std::string("missing option ") + k);
  if (sodium_init() < 0) die("libsodium failed to initialise");

  const fs::path app_dir = opt["--app"];
  const fs::path root = app_dir.parent_path();
  const std::string endpoint = opt["--endpoint"];
  if (!endpoint.starts_with("https://")) die("the update endpoint must be an HTTPS address: " + endpoint);
  const std::string pub = read_file(opt["--pubkey"]);
  if (const std::string problem = minisign_pubkey_problem(pub); !problem.empty())
    die(fmt::format("the updater key file {} is not a minisign public key: {}", opt["--pubkey"], problem));
  const std::string pubkey = b64(reinterpret_cast<const unsigned char*>(pub.data()), pub.size());

  std::string def_text = read_file(app_dir / "definition.json");
  def_text = replace_all(def_text, "@UPDATE_ENDPOINT@", endpoint);
  def_text = replace_all(def_text, "@UPDATE_PUBKEY@", pubkey);
  json def = json::parse(def_text);

  // Permission manifests and the capability.
  std::map<std::string, Manifest> manifests;
  for (const auto& e : fs::directory_iterator(opt["--permissions"])) {
    if (e.path().extension() != ".json") continue;
    json m = json::parse(read_file(e.path()));
    Manifest man{m.value("prefix", ""), {}, m.value("default", std::vector<std::string>{})};
    for (const auto& c : m["commands"]) man.commands.insert(c.get<std::string>());
    manifests[m["identifier"].get<std::string>()] = std::move(man);
  }
  std::map<std::string, int> grants;  // command -> entries
  json cap_windows = json::array(), cap_webviews = json::array();
  bool cap_local = true;
  std::vector<fs::path> caps;
  for (const auto& e : fs::directory_iterator(app_dir / "capabilities"))
    if (e.path().extension() == ".json") caps.push_back(e.path());
  std::sort(caps.begin(), caps.end());
  if (caps.size() != 1) die("exactly one capability is expected");
  {
    json cap = json::parse(read_file(caps[0]));
    cap_windows = cap["windows"];
    cap_webviews = cap.value("webviews", json::array());
    cap_local = cap.value("local", true);
    for (const auto& p : cap["permissions"]) {
      std::vector<std::string> cmds;
      resolve(manifests, p.get<std::string>(), cmds);
      for (auto& c : cmds) grants[c]++;
    }
  }

  // Assets.
  struct Asset {
    std::string key;
    std::vector<unsigned char> compressed;
    size_t plain_size;
  };
  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;
  const fs::path dist = opt["--dist"];
  if (fs::exists(dist)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string plain = read_file(f);
      std::string key = "/" + fs::relative(f, dist).generic_string();
      if (f.extension() == ".js" || f.extension() == ".mjs") {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
        script_hashes.push_back("'sha256-" + b64(digest, sizeof digest) + "'");
      }
      assets.push_back({key, brotli(plain), plain.size()});
    }
  }

  // Tray icon.
  const json& tray = def["app"]["trayIcon"];
  Rgba icon = decode_png(root / tray["iconPath"].get<std::string>());
  if (icon.w != 32 || icon.h != 32) die("the tray icon must be 32 x 32 pixels");

  std::string out;
  out += "// Generated at build time from app/, framework/permissions/, the icons and the built\n"
         "// web user interface. Do not edit.\n\n"
         "#include \"framework/context.hpp\"\n\n#include <stdexcept>\n\nnamespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) out += bytes_array(fmt::format("asset_{}", i), assets[i].compressed);
  out += bytes_array("tray_icon", icon.px);
  out += "\n}  // namespace\n\nnamespace fw {\n\nContext generate_context() {\n  Context c;\n";
  out += fmt::format("  c.identifier = {};\n  c.product_name = {};\n  c.version = {};\n",
                     lit(def["identifier"]), lit(def["productName"]), lit(def["version"]));
  for (const auto& w : def["app"]["windows"]) {
    out += "  {\n    WindowConfig w;\n";
    out += fmt::format("    w.label = {};\n    w.url = {};\n    w.title = {};\n", lit(w["label"]), lit(w["url"]),
                       lit(w["title"]));
    out += fmt::format("    w.width = {};\n    w.height = {};\n", w.value("width", 800.0), w.value("height", 600.0));
    for (auto [key, field, dflt] : std::initializer_list<std::tuple<const char*, const char*, bool>>{
             {"visible", "visible", true}, {"decorations", "decorations", true},
             {"transparent", "transparent", false}, {"skipTaskbar", "skip_taskbar", false},
             {"shadow", "shadow", true}, {"resizable", "resizable", true}, {"maximizable", "maximizable", true},
             {"minimizable", "minimizable", true}, {"closable", "closable", true}, {"focus", "focus", true},
             {"alwaysOnTop", "always_on_top", false}, {"visibleOnAllWorkspaces", "visible_on_all_workspaces", false},
             {"center", "center", false}, {"alwaysOnBottom", "always_on_bottom", false},
             {"fullscreen", "fullscreen", false}, {"maximized", "maximized", false},
             {"contentProtected", "content_protected", false}, {"hiddenTitle", "hidden_title", false},
             {"acceptFirstMouse", "accept_first_mouse", false}, {"focusable", "focusable", true},
             {"javascriptDisabled", "javascript_enabled", false}, {"zoomHotkeysEnabled", "zoom_hotkeys", false},
             {"dragDropEnabled", "drag_drop_enabled", true}, {"allowLinkPreview", "link_previews", true},
             {"incognito", "incognito", false}}) {
      bool value = w.value(key, dflt);
      if (std::string_view(key) == "javascriptDisabled") value = !value;  // stored the other way round
      out += fmt::format("    w.{} = {};\n", field, value ? "true" : "false");
    }
    // Optional values, set only when the definition gives them.
    if (w.contains("x") || w.contains("y"))
      out += fmt::format("    w.position = LogicalPosition{{{}, {}}};\n", w.at("x").get<double>(), w.at("y").get<double>());
    if (w.contains("minWidth") || w.contains("minHeight"))
      out += fmt::format("    w.min_size = LogicalSize{{{}, {}}};\n", w.value("minWidth", 0.0), w.value("minHeight", 0.0));
    if (w.contains("maxWidth") || w.contains("maxHeight"))
      out += fmt::format("    w.max_size = LogicalSize{{{}, {}}};\n", w.value("maxWidth", 1e9), w.value("maxHeight", 1e9));
    if (w.contains("userAgent")) out += fmt::format("    w.user_agent = {};\n", lit(w["userAgent"]));
    out += "    c.windows.push_back(w);\n  }\n";
  }
  out += fmt::format(
      "  {{\n    TrayDefinition t;\n    t.id = {};\n    t.icon_path = {};\n    t.icon_rgba.assign(tray_icon, tray_icon + "
      "{});\n    t.icon_width = {};\n    t.icon_height = {};\n    t.tooltip = {};\n    t.icon_as_template = {};\n    "
      "t.menu_on_left_click = {};\n    c.tray = t;\n  }}\n",
      lit(tray["id"]), lit(tray["iconPath"]), icon.px.size(), icon.w, icon.h, lit(tray["tooltip"]),
      tray.value("iconAsTemplate", false), tray.value("menuOnLeftClick", true));
  out += fmt::format("  c.plugins = Json::parse({});\n", lit(def["plugins"].dump()));
  for (const auto& s : def["plugins"]["deep-link"]["desktop"]["schemes"])
    out += fmt::format("  c.deep_link_schemes.push_back({});\n", lit(s));
  for (const auto& e : def["plugins"]["updater"]["endpoints"])
    out += fmt::format("  c.updater.endpoints.push_back({});\n", lit(e));
  out += fmt::format("  c.updater.pubkey = {};\n", lit(def["plugins"]["updater"]["pubkey"]));
  out += fmt::format("  c.frontend_dist = {};\n  c.dev_url = {};\n", lit(def["build"]["frontendDist"]),
                     lit(def["build"]["devUrl"]));
  for (const auto& i : def["bundle"]["icon"]) out += fmt::format("  c.bundle_icons.push_back({});\n", lit(i));
  // The pages' content security policy: a text, or null for none.
  if (const json csp = def["app"].value("security", json::object()).value("csp", json()); csp.is_string())
    out += fmt::format("  c.csp = {};\n", lit(csp));
  else if (!csp.is_null())
    die("the content security policy (app.security.csp) must be a text or null");
  out += fmt::format("  c.macos_private_api = {};\n  c.with_global_script = {};\n",
                     def["app"].value("macOSPrivateApi", false), def["app"].value("withGlobalTauri", false));
  const json& pkg = def["package"];
  out += fmt::format("  c.package = PackageInfo{{{}, {}, {}, {}, {}}};\n", lit(pkg["name"]), lit(pkg["version"]),
                     lit(pkg["authors"]), lit(pkg["description"]), lit(pkg["crateName"]));
  // Resolved permissions: every grant entry carries the same patterns.
  out += "  {\n    GrantEntry g;\n";
  out += fmt::format("    g.local_only = {};\n", cap_local);
  for (const auto& w : cap_windows) out += fmt::format("    g.windows.push_back({});\n", lit(w));
  for (const auto& w : cap_webviews) out += fmt::format("    g.webviews.push_back({});\n", lit(w));
  for (const auto& [cmd, n] : grants)
    out += fmt::format("    c.permissions[{}] = std::vector<GrantEntry>({}, g);\n", lit(cmd), n);
  out += "  }\n";
  for (size_t i = 0; i < assets.size(); ++i)
    out += fmt::format("  c.assets.assets.push_back(EmbeddedAsset{{{}, {{asset_{}, {}}}, {}}});\n", raw_lit(assets[i].key), i,
                       assets[i].compressed.size(), assets[i].plain_size);
  for (const auto& h : script_hashes) out += fmt::format("  c.assets.global_hashes.push_back({});\n", lit(h));
  // Checked on the way, as the framework parses them.
  out += "  if (!is_semver(c.version)) throw std::runtime_error(\"invalid version in the application definition\");\n";
  out += "  if (!(c.dev_url.starts_with(\"http://\") || c.dev_url.starts_with(\"https://\")) || c.dev_url.size() < 9)\n"
         "    throw std::runtime_error(\"invalid development address in the application definition\");\n";
  out += "  return c;\n}\n\n}  // namespace fw\n";

  fs::path out_path = opt["--out"];
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << out;
    if (!o) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
}
