#pragma once
// The "updater" component: looks for a newer release at the configured
// HTTPS manifest endpoint, downloads its artifact (HTTPS only), and replaces
// the executable only when the artifact's minisign signature verifies
// against the configured public key. Any failure leaves the installed file
// as it was.
//
// Manifest (JSON): {"version": "1.2.0", "notes": "...", "pub_date": RFC 3339,
//   "platforms": {"linux-x86_64": {"signature": "...", "url": "https://..."}}}
// `signature` is the artifact's .minisig file, whole, in standard base64;
// the artifact is the new executable itself. An endpoint may answer 204 for
// "no update". "{{current_version}}", "{{target}}" and "{{arch}}" in an
// endpoint are replaced before the request.

#include "framework/app.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct UpdaterOptions {
  // Endpoints and key; unset: the component's setting in the definition,
  // else the context's updater settings.
  std::optional<UpdaterConfig> config;
  // Trust only this CA bundle (tests, pinned servers) instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // The file an update replaces; unset: the running executable.
  std::optional<std::filesystem::path> target;
  // The manifest's platform key; empty: "linux-" and this machine's architecture.
  std::string platform_key;
  // The version updates are compared with; unset: the context's version.
  std::optional<std::string> current_version;
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  std::size_t max_manifest_bytes = std::size_t(1) << 20;
  std::size_t max_artifact_bytes = std::size_t(1) << 30;
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // the manifest's pub_date
  std::optional<std::string> body;  // the manifest's notes
  std::string url;
  std::string signature;  // base64 of the .minisig text
};

// Page commands:
//   "plugin:updater|check" {} -> null, or {rid, version, currentVersion, date, body}
//   "plugin:updater|download_and_install" {rid} -> null once installed
// Both run on the async runtime. One installation runs at a time; a second
// request meanwhile is refused, and once an update is installed, checks
// compare with the installed version.
class UpdaterComponent : public Component {
 public:
  explicit UpdaterComponent(UpdaterOptions options = {});    // any thread
  std::string name() const override { return "updater"; }   // any thread
  // main thread. Never fails for a bad setting: a check reports it instead,
  // so a broken update setting cannot keep the application from starting.
  qv::Result<void> init(AppHandle app, const Json& config) override;
  // main thread
  bool handle(AppHandle app, const std::string& command, const InvokeRequest& req, const Resolver& resolver) override;

  // any thread, blocking. nullopt when no newer version is offered.
  qv::Result<std::optional<Update>> check() const;
  // any thread, blocking.
  qv::Result<void> download_and_install(const Update& update);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  CommandTable commands_;
};

// any thread. Verifies `data` against a minisign signature (`minisig_b64`:
// the .minisig text in standard base64) and public key (`pubkey`: the
// public key file in standard base64, the file's text, or the key line
// alone). Both the signature of the data and that of the trusted comment
// must verify, with the key id of the key.
qv::Result<void> verify_minisign(std::string_view data, std::string_view minisig_b64, std::string_view pubkey);

// any thread. Semantic-version precedence: <0, 0 or >0; nullopt when either
// is not a semantic version. A leading 'v' is allowed.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// any thread. The update described by a manifest for `platform_key`, or why
// the manifest is refused.
qv::Result<Update> parse_manifest(std::string_view text, const std::string& platform_key);

// any thread. Writes `bytes` to a new file beside `target` and renames it
// over `target`, with the target's permission bits (0755 for a new file).
qv::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace fw
