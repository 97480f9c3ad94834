// The generated application context: definition values, the resolved
// permission table as the authority applies it, and the embedded assets.

#include "framework/assets.hpp"
#include "framework/permissions.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using fw::Json;

namespace {

// The function-local static generates the context once, on first use, and every test below shares
// that same instance.
const fw::Context& ctx() {
  static const fw::Context c = fw::generate_context();
  return c;
}

std::string b64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  // Cuts the string at its first NUL, removing the terminator that sodium_base64_encoded_len
  // counts.
  out.resize(strlen(out.c_str()));
  return out;
}

}  // namespace

TEST(Definition, IdentityWindowsAndTray) {
  const auto& c = ctx();
  EXPECT_EQ(c.identifier, "com.quorvelin.desktop");
  EXPECT_EQ(c.product_name, "Quorvelin");
  EXPECT_EQ(c.version, "1.0.5");
  ASSERT_EQ(c.windows.size(), 2u);
  struct Want {
    const char* label;
    const char* url;
    const char* title;
    double w, h;
    bool visible;
  };
  // Windows are expected in definition order: float first, then island.
  const Want want[] = {{"float", "index.html?view=float", "Quorvelin", 64, 64, true},
                       {"island", "index.html?view=island", "Quorvelin Island", 200, 44, false}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& w = c.windows[i];
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.label, want[i].label);
    EXPECT_EQ(w.url, want[i].url);
    EXPECT_EQ(w.title, want[i].title);
    EXPECT_EQ(w.width, want[i].w);
    EXPECT_EQ(w.height, want[i].h);
    EXPECT_EQ(w.visible, want[i].visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_FALSE(w.shadow);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus);
    EXPECT_FALSE(w.always_on_top || w.center || w.visible_on_all_workspaces);
    // The values the definition leaves at their defaults are carried too.
    EXPECT_TRUE(w.focusable && w.javascript_enabled && w.drag_drop_enabled && w.link_previews);
    EXPECT_FALSE(w.always_on_bottom || w.fullscreen || w.maximized || w.content_protected || w.hidden_title ||
                 w.accept_first_mouse || w.incognito || w.zoom_hotkeys);
    // These optional settings stay unset because the definition does not give them.
    EXPECT_FALSE(w.position || w.min_size || w.max_size || w.user_agent);
  }
  ASSERT_TRUE(c.tray);
  EXPECT_EQ(c.tray->id, "main-tray");
  EXPECT_EQ(c.tray->icon_width, 32u);
  EXPECT_EQ(c.tray->icon_height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 RGBA bytes.
  EXPECT_EQ(c.tray->icon_rgba.size(), 4096u);
  EXPECT_EQ(c.tray->tooltip, "Quorvelin");
  EXPECT_FALSE(c.tray->icon_as_template);
  EXPECT_TRUE(c.tray->menu_on_left_click);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"quorvelin"});
  EXPECT_EQ(c.package.description, "Quorvelin Desktop - System-wide voice-to-text for macOS");
  EXPECT_EQ(c.package.crate_name, "quorvelin-desktop");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
}

TEST(Definition, UpdaterIsOneHttpsManifestAndAMinisignKey) {
  const auto& u = ctx().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(u.endpoints[0].ends_with("/latest.json"));
  // The stored pubkey is the base64 of the whole minisign key file, comment line included, not
  // just the 42-byte key.
  ASSERT_EQ(u.pubkey.size(), 152u);
  // 152 base64 characters decode to at most 114 bytes, so 200 bytes of room is enough.
  std::vector<unsigned char> file(200);
  size_t n = 0;
  ASSERT_EQ(sodium_base642bin(file.data(), file.size(), u.pubkey.data(), u.pubkey.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::string text(file.begin(), file.begin() + n);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key")) << text;
}

TEST(Permissions, EveryCoveredLabelHoldsTheSameGrants) {
  fw::Authority auth(ctx().permissions);
  struct Case {
    const char* command;
    bool granted;
  };
  const Case cases[] = {
      {"plugin:event|listen", true},        {"plugin:event|unlisten", true},
      {"plugin:event|emit", true},          {"plugin:event|emit_to", true},
      {"plugin:window|hide", true},         {"plugin:window|show", true},
      {"plugin:window|close", true},        {"plugin:window|set_focus", true},
      {"plugin:window|set_position", true}, {"plugin:window|set_always_on_top", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|current_monitor", true},
      {"plugin:window|cursor_position", true},
      {"plugin:app|version", true},         {"plugin:tray|set_menu", true},
      {"plugin:menu|set_checked", true},    {"plugin:path|join", true},
      {"plugin:image|rgba", true},          {"plugin:resources|close", true},
      {"plugin:webview|webview_size", true},
      {"plugin:shell|open", true},          {"plugin:global-shortcut|register", true},
      {"plugin:deep-link|get_current", true},
      {"plugin:process|exit", true},        {"plugin:process|restart", true},
      {"plugin:updater|check", true},       {"plugin:updater|download_and_install", true},
      // everything else stays closed
      {"plugin:window|set_size", false},    {"plugin:window|set_title", false},
      {"plugin:window|minimize", false},    {"plugin:window|maximize", false},
      {"plugin:window|toggle_maximize", false},
      {"plugin:window|center", false},      {"plugin:window|create", false},
      {"plugin:window|start_resize_dragging", false},
      {"plugin:window|set_decorations", false},
      {"plugin:webview|create_webview", false},
      {"plugin:webview|set_webview_size", false},
      {"plugin:updater|download", false},   {"plugin:updater|install", false},
      {"plugin:shell|execute", false},      {"plugin:shell|spawn", false},
      {"plugin:global-shortcut|unregister", false},
      {"plugin:deep-link|register", false}, {"plugin:app|app_hide", false},
      {"plugin:window|set_focusable", false}, {"plugin:window|set_simple_fullscreen", false},
      {"plugin:webview|print", false},      {"plugin:webview|set_webview_auto_resize", false},
      {"plugin:unknown|thing", false},
  };
  // Each command is checked against every covered window label with no webview. It is then checked
  // once more from the island webview with no window, so a grant reached through either label must
  // give the same answer.
  for (const auto& c : cases) {
    for (const char* window : {"main", "island", "float", "float-webview"}) {
      auto r = auth.check(c.command, window, "", fw::Origin::Local);
      EXPECT_EQ(bool(r), c.granted) << c.command << " from " << window;
    }
    EXPECT_EQ(bool(auth.check(c.command, "", "island", fw::Origin::Local)), c.granted) << c.command;
  }
  // Other labels and remote pages get nothing.
  EXPECT_FALSE(auth.check("plugin:event|listen", "settings", "settings", fw::Origin::Local));
  // "mainx" proves that window labels match as whole names, not as prefixes of "main".
  EXPECT_FALSE(auth.check("plugin:event|listen", "mainx", "mainx", fw::Origin::Local));
  // The Remote origin is refused even for a covered label, because every entry is local_only
  // (checked below).
  EXPECT_FALSE(auth.check("plugin:event|listen", "main", "main", fw::Origin::Remote));
  // The resolved table must be uniform: each entry is local-only and carries the same window and
  // webview lists. The webview list omits "float", whose page is checked above only through its
  // window label.
  for (const auto& [cmd, entries] : ctx().permissions)
    for (const auto& e : entries) {
      EXPECT_TRUE(e.local_only) << cmd;
      EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "island", "float", "float-webview"})) << cmd;
      EXPECT_EQ(e.webviews, (std::vector<std::string>{"main", "island", "float-webview"})) << cmd;
    }
}

// The framework's own manifests: 15 of them, 179 commands, each with an
// allow and a deny permission; the default sets name only their own commands.
TEST(Permissions, ManifestsCoverEveryFrameworkCommand) {
  std::set<std::string> commands;
  size_t manifests = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QV_SOURCE_DIR) / "framework/permissions")) {
    std::ifstream in(entry.path());
    const fw::Json m = fw::Json::parse(in);
    ++manifests;
    const std::string prefix = m["prefix"];
    // insert reports false for a command already seen, so each prefixed command name must appear
    // in exactly one manifest.
    for (const auto& c : m["commands"]) EXPECT_TRUE(commands.insert(prefix + c.get<std::string>()).second) << c;
    for (const auto& d : m["default"]) {
      const std::string name = d;
      // The manifest with identifier "core" is exempt from the rule that default permissions name
      // only that manifest's own commands.
      if (m["identifier"] != "core") {
        EXPECT_TRUE(std::ranges::find(m["commands"], d) != m["commands"].end()) << entry.path() << " " << name;
      }
    }
  }
  EXPECT_EQ(manifests, 15u);
  EXPECT_EQ(commands.size(), 179u);
  // These commands exist in the manifests, yet the authority test above denies them. Their denial
  // therefore comes from the permission table, not from an unknown command.
  for (const char* c : {"plugin:window|set_focusable", "plugin:window|set_simple_fullscreen", "plugin:webview|print",
                        "plugin:webview|set_webview_auto_resize"})
    EXPECT_TRUE(commands.contains(c)) << c;
}

TEST(Permissions, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // "[!a]" is a negated set. The last case shows that a pattern must match the whole text, not
  // just its start.
  const Case cases[] = {{"main", "main", true},   {"main", "main2", false}, {"ma*", "main", true},
                        {"*", "", true},          {"m?in", "main", true},   {"m[a-c]in", "main", true},
                        {"m[!a]in", "main", false}, {"float-webview", "float", false}};
  for (const auto& c : cases) EXPECT_EQ(fw::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Permissions, PagesOfTheRealDefinition) {
  qv::testing::TestApp app({}, fw::generate_context());
  // The main panel does not exist at start; create it as the window code will.
  app.on_main([&] {
    fw::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Quorvelin";
    main.width = 320;
    main.height = 480;
    // A failing ASSERT here returns only from the lambda; the page calls below would then fail on
    // their own.
    ASSERT_TRUE(app.handle().create_window(main));
  });
  for (const char* label : {"main", "float", "island"}) {
    Json r = app.page_invoke(label, "plugin:window|set_size", {{"value", {{"width", 10}, {"height", 10}}}});
    EXPECT_EQ(r["ok"], false) << label;
    EXPECT_EQ(app.page_invoke(label, "plugin:event|listen", {{"event", "recording-started"}, {"handler", 1}})["ok"],
              true)
        << label;
  }
  EXPECT_EQ(app.host().window("float")->logical_size.width, 64);
  // Granted window commands must reach the host window: the drag counter, maximized flag and
  // visibility are read back after each call.
  EXPECT_EQ(app.page_invoke("main", "plugin:window|start_dragging")["ok"], true);
  EXPECT_EQ(app.host().window("main")->drag_starts, 1);
  EXPECT_EQ(app.page_invoke("main", "plugin:window|internal_toggle_maximize")["ok"], true);
  EXPECT_TRUE(app.host().window("main")->maximized);
  EXPECT_EQ(app.page_invoke("main", "plugin:window|hide")["ok"], true);
  EXPECT_FALSE(app.host().window("main")->visible);
  // A remote page in a covered window is not heard at all.
  app.host().clear_page_inboxes();
  app.host().page_post("float", R"({"id":9,"cmd":"plugin:event|listen","args":{"event":"recording-started","handler":9}})",
                       fw::Origin::Remote);
  ASSERT_TRUE(app.handle().emit("recording-started", nullptr));
  ASSERT_TRUE(app.host().flush());
  // A remote message must neither register handler 9 nor get a reply carrying id 9, so it is
  // dropped before any reply is sent.
  for (const auto& m : app.host().page_inbox("float")) EXPECT_NE(Json::parse(m)["handler"], 9) << m;
  for (const auto& m : app.host().page_inbox("float")) EXPECT_NE(Json::parse(m)["id"], 9) << m;
}

TEST(Assets, EveryStreamDecompressesToItsPlainBytes) {
  const auto& set = ctx().assets;
  ASSERT_FALSE(set.assets.empty()) << "the web user interface was not embedded";
  const std::filesystem::path dist = QV_DIST_DIR;
  for (const auto& a : set.assets) {
    // Each stream must decompress to exactly the stored plain_size and match the built file in the
    // dist directory byte for byte.
    auto plain = fw::brotli_decompress(a.brotli, a.plain_size);
    ASSERT_TRUE(plain) << a.key;
    EXPECT_EQ(plain->size(), a.plain_size) << a.key;
    // Asset keys start with "/", which substr(1) removes to form a path relative to the dist
    // directory.
    std::ifstream in(dist / std::string(a.key.substr(1)), std::ios::binary);
    ASSERT_TRUE(in) << a.key;
    {
      std::string file((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(std::string(plain->begin(), plain->end()), file) << a.key;
    }
  }
  std::set<std::string> keys;
  for (const auto& a : set.assets) keys.insert(std::string(a.key));
  EXPECT_TRUE(keys.count("/index.html"));
  EXPECT_TRUE(keys.count("/logo.png"));
  EXPECT_TRUE(keys.count("/logo-icon.png"));
}

TEST(Assets, ThePageNamesTheScriptWhoseHashIsGlobal) {
  const auto& set = ctx().assets;
  auto page = fw::serve_asset(set, "index.html");
  ASSERT_TRUE(page);
  std::string html(page->body.begin(), page->body.end());
  EXPECT_TRUE(html.starts_with("<!doctype html>") || html.starts_with("<!DOCTYPE html>")) << html;
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Quorvelin Desktop</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // There is exactly one global script hash and no per-page hashes. Every .js asset must be named
  // in the page and hash to that one value.
  ASSERT_EQ(set.global_hashes.size(), 1u);
  EXPECT_TRUE(set.page_hashes.empty());
  for (const auto& a : set.assets) {
    if (!a.key.ends_with(".js")) continue;
    EXPECT_NE(html.find(std::string(a.key)), std::string::npos) << a.key;
    auto js = fw::serve_asset(set, std::string(a.key));
    ASSERT_TRUE(js);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, js->body.data(), js->body.size());
    EXPECT_EQ(set.global_hashes[0], "'sha256-" + b64(d, sizeof d) + "'");
    // 53 characters: "'sha256-" is 8, the 32-byte digest is 44 base64 characters, and the closing
    // quote is 1.
    EXPECT_EQ(set.global_hashes[0].size(), 53u);
  }
}

TEST(Assets, ServedByExactKeyWithItsType) {
  const auto& set = ctx().assets;
  auto base = fw::serve_asset(set, "index.html");
  ASSERT_TRUE(base);
  // A query, a fragment, a leading slash, a full address and the bare root all resolve to
  // index.html with the same body and the HTML type.
  for (const char* url : {"index.html?view=float", "index.html?view=island", "/index.html", "quorvelin://localhost/index.html?view=x#y", "/"}) {
    auto r = fw::serve_asset(set, url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->body, base->body) << url;
    EXPECT_EQ(r->mime, "text/html") << url;
  }
  EXPECT_EQ(fw::serve_asset(set, "/logo.png")->mime, "image/png");
  for (const auto& a : set.assets) {
    if (a.key.ends_with(".css")) {
      EXPECT_EQ(fw::serve_asset(set, std::string(a.key))->mime, "text/css");
    }
    if (a.key.ends_with(".js")) {
      EXPECT_EQ(fw::serve_asset(set, std::string(a.key))->mime, "text/javascript");
    }
  }
  // Lookup is by exact key, so dot segments, percent escapes, a different letter case, a trailing
  // or doubled slash and a near-miss name all return nothing.
  for (const char* url : {"/../index.html", "/assets/../index.html", "..%2Findex.html", "%2Findex.html",
                          "/INDEX.html", "/index.html/", "/./index.html", "//index.html", "/etc/passwd",
                          "/index.htm", "/index.html%00"}) {
    EXPECT_FALSE(fw::serve_asset(set, url)) << url;
  }
}

TEST(Assets, PicturesAreRgbaPngsOfTheirSizes) {
  struct Case {
    const char* key;
    uint32_t size;
  };
  for (auto c : {Case{"/logo.png", 512}, Case{"/logo-icon.png", 500}}) {
    auto r = fw::serve_asset(ctx().assets, c.key);
    ASSERT_TRUE(r) << c.key;
    const auto& b = r->body;
    // 33 bytes covers the 8-byte PNG signature and the full IHDR chunk: 4 length + 4 type + 13
    // data + 4 CRC.
    ASSERT_GT(b.size(), 33u);
    // Bytes 1 to 3 of the PNG signature spell "PNG".
    EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 4), "PNG");
    // IHDR stores width at offset 16 and height at offset 20 as big-endian 32-bit values.
    auto be32 = [&](size_t at) { return uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]; };
    EXPECT_EQ(be32(16), c.size) << c.key;
    EXPECT_EQ(be32(20), c.size) << c.key;
    EXPECT_EQ(b[24], 8) << c.key;  // bit depth
    EXPECT_EQ(b[25], 6) << c.key;  // colour type RGBA
  }
}

// Our pages are served with a policy that lets them run their own scripts
// and styles, show the pictures they ship and call the product service at
// whatever address the user set, and nothing else: no frames, no objects,
// no scripts from elsewhere.
TEST(Assets, PagesCarryTheDefinitionsContentSecurityPolicyWithTheScriptHash) {
  ASSERT_TRUE(ctx().csp);
  auto page = fw::serve_asset(ctx().assets, "index.html?view=float", ctx().csp);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->content_security_policy);
  std::map<std::string, std::string> directives;
  std::istringstream in(*page->content_security_policy);
  // Splits the policy on ';', trims leading blanks, and maps each directive name to the text after
  // its first space. A directive with no sources maps to an empty string.
  for (std::string d; std::getline(in, d, ';');) {
    d.erase(0, d.find_first_not_of(' '));
    const size_t blank = d.find(' ');
    directives[d.substr(0, blank)] = blank == std::string::npos ? "" : d.substr(blank + 1);
  }
  ASSERT_EQ(ctx().assets.global_hashes.size(), 1u);
  // The definition's script-src gains the one global hash, so the page's bundled script may run.
  EXPECT_EQ(directives["script-src"], "'self' " + ctx().assets.global_hashes[0]);
  EXPECT_EQ(directives["default-src"], "'self'");
  EXPECT_EQ(directives["img-src"], "'self'");
  // api_url may be any http(s) address the user sets, at any time.
  EXPECT_EQ(directives["connect-src"], "'self' http: https:");
  for (const char* none : {"object-src", "frame-src", "child-src", "worker-src", "frame-ancestors", "base-uri", "form-action"})
    EXPECT_EQ(directives[none], "'none'") << none;
  // Files that are not pages carry none.
  for (const auto& a : ctx().assets.assets)
    if (!a.key.ends_with(".html")) EXPECT_FALSE(fw::serve_asset(ctx().assets, std::string(a.key), ctx().csp)->content_security_policy) << a.key;
  // Without a policy configured, none is sent and the hashes stay unused.
  EXPECT_FALSE(fw::serve_asset(ctx().assets, "index.html")->content_security_policy);
}

TEST(Assets, TheHashesJoinThePolicysScriptSources) {
  fw::AssetSet set;
  set.global_hashes = {"'sha256-g'"};
  set.page_hashes["/index.html"] = {"'sha256-p'"};
  struct Case {
    const char* policy;
    const char* key;
    const char* want;
  };
  // page_policy appends global hashes and then the page's own hashes to script-src. When
  // script-src is absent, it copies default-src's sources into a new script-src before adding
  // them. Directive names match case-insensitively, and blank or empty directives are dropped from
  // the output.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'", "/index.html", "default-src 'self'; script-src 'self' 'sha256-g' 'sha256-p'"},
      {"default-src 'self'; script-src 'self'", "/other.html", "default-src 'self'; script-src 'self' 'sha256-g'"},
      // Script sources fall back to default-src: the hashes must not narrow them.
      {"default-src 'self' https:;img-src 'none'", "/other.html", "default-src 'self' https:; img-src 'none'; script-src 'self' https: 'sha256-g'"},
      {"  Script-Src 'self' ;  ; object-src 'none'  ", "/other.html", "Script-Src 'self' 'sha256-g'; object-src 'none'"},
      // Nothing restricts scripts: a hash alone would.
      {"img-src 'self'", "/index.html", "img-src 'self'"},
      {"", "/index.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::page_policy(c.policy, set, c.key), c.want) << c.policy;
}

TEST(Assets, OnlyOurSchemeAndHostAreOurAddresses) {
  struct Case {
    const char* address;
    bool ours;
  };
  // An address is ours only with the quorvelin-app scheme, a "//" authority, and a host of exactly
  // "localhost" with no port or user part. A path, a fragment or nothing may follow.
  const Case cases[] = {
      {"quorvelin-app://localhost/index.html?view=float", true},
      {"quorvelin-app://localhost/", true},
      {"quorvelin-app://localhost", true},
      {"quorvelin-app://localhost#top", true},
      {"quorvelin-app://localhost.elsewhere.test/index.html", false},
      {"quorvelin-app://localhost:8080/index.html", false},
      {"quorvelin-app://localhost@elsewhere.test/", false},
      {"quorvelin-app://elsewhere/index.html", false},
      {"quorvelin-app:/localhost/index.html", false},
      {"quorvelin://localhost/index.html", false},
      {"http://127.0.0.1:8080/index.html", false},
      {"https://quorvelin.com/", false},
      {"data:text/html,<script>1</script>", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::is_app_address(c.address), c.ours) << c.address;
}
