/*
 * Tests the updater end to end against a local HTTPS server. Material builds, once per program, a
 * self-signed certificate for the loopback address and two minisign key pairs with the real tools.
 * Server serves a manifest and an artifact that each test swaps with set. UpdaterTest starts a
 * TestApp carrying the updater plugin, pointed at that server and at a throwaway target file. Its
 * tests call check first, which hands back a numeric rid, then install with that rid; a failure
 * comes back as JSON with ok false and an error string. The other tests call parse_manifest,
 * verify_minisign, compare_versions and replace_file directly.
 */
#include "framework/updater.hpp"
#include "platform/process.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using qv::testing::TestApp;
using namespace std::string_literals;

// A file that cannot be opened yields an empty string, since the stream fails and the iterator
// range is empty at once.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the bytes are flushed before the
// next line signs or reads the file.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string base64(std::string_view bytes) {
  // ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes. For 3 input bytes it
  // gives 5: four characters and the NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Throws with stderr, or with the start error, when the program cannot run or exits
// unsuccessfully. Material's constructor has no other way to report a failed tool.
void tool(const std::string& program, const std::vector<std::string>& args) {
  auto out = platform::process::run(program, args);
  if (!out || !out->success())
    throw std::runtime_error(program + " failed: " + (out ? out->stderr_bytes : out.error().message));
}

// Everything made once for the whole program: a loopback CA-less
// certificate for 127.0.0.1 and two minisign key pairs from the real tool.
struct Material {
  fs::path dir;
  fs::path cert, key;
  fs::path secret_a, secret_b;
  std::string pubkey_a, pubkey_b;  // the public key files, base64 (the definition's form)

  // Every file lives in one fresh mkdtemp directory, so the destructor can remove the lot with a
  // single remove_all.
  Material() {
    char tmpl[] = "/tmp/qv-updater-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"});
    // Each tuple holds pointers to one pair's members, so a single loop body fills
    // secret_a/pubkey_a and secret_b/pubkey_b. -W makes minisign skip the password, so no prompt
    // blocks the run.
    for (auto [name, sec, pub] : {std::tuple{"a", &secret_a, &pubkey_a}, std::tuple{"b", &secret_b, &pubkey_b}}) {
      *sec = dir / (std::string(name) + ".sec");
      fs::path p = dir / (std::string(name) + ".pub");
      tool("minisign", {"-G", "-W", "-p", p.string(), "-s", sec->string()});
      *pub = base64(read_file(p));
    }
  }
  // Runs at program exit, because material() keeps the only instance as a function-local static.
  ~Material() { fs::remove_all(dir); }

  // The manifest's form of a signature: the .minisig text in base64.
  std::string sign(std::string_view bytes, const fs::path& secret, bool legacy = false) const {
    // Every call reuses the same to-sign and sig files, so two sign calls must not overlap.
    fs::path f = dir / "to-sign";
    write_file(f, bytes);
    std::vector<std::string> args = {"-S", "-s", secret.string(), "-m", f.string(), "-x", (dir / "sig").string()};
    // -l asks minisign for its legacy signature form. BothMinisignAlgorithmsVerify signs with and
    // without it so that both forms are covered.
    if (legacy) args.push_back("-l");
    tool("minisign", args);
    return base64(read_file(dir / "sig"));
  }
};

// Built on first use, with thread-safe static initialisation. Tests that never make a Server or
// sign anything never run openssl or minisign.
const Material& material() {
  static Material m;
  return m;
}

// An HTTPS server on loopback serving a manifest and an artifact.
class Server {
 public:
  // Handlers run on the server thread. They take mu_ before touching manifest or artifact, which
  // the test thread replaces through set.
  Server() : server_(material().cert.c_str(), material().key.c_str()) {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the lock, since manifest_hits is atomic. OnlyHttpsIsEverUsed reads it to
      // prove an endpoint was never fetched.
      ++manifest_hits;
      std::lock_guard l(mu_);
      res.status = manifest_status;
      res.set_content(manifest, "application/json");
    });
    server_.Get("/app.bin", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      res.set_content(artifact, "application/octet-stream");
    });
    // A relative redirect to /app.bin on the same HTTPS server, for AnHttpsRedirectIsFollowed.
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/app.bin");
    });
    // Redirects to plain HTTP on this port. No HTTP server listens there, but the updater is
    // expected to refuse before connecting.
    server_.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/app.bin");
    });
    // Binds to a free port, so concurrent test programs cannot collide. port_ is set before the
    // listening thread starts and before any /to-http request can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections queue until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    // stop makes listen_after_bind return, so the join below cannot hang.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Manifest and artifact change under one lock, so a request never pairs one case's manifest with
  // another case's artifact. The artifact defaults to empty for tests that never download.
  void set(std::string m, std::string a = {}) {
    std::lock_guard l(mu_);
    manifest = std::move(m);
    artifact = std::move(a);
  }
  std::atomic<int> manifest_hits{0};
  int manifest_status = 200;

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string manifest, artifact;
};

// Only the linux-x86_64 platform is listed, the platform_key that options() sets. Tests that need
// a different shape edit the returned JSON.
fw::Json manifest_for(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version},
          {"notes", "Faster dictation"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", url}}}}}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The target gets known contents and mode 0750, so tests can check both the installed bytes and
  // that the mode survives the replacement.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-target-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    target_dir_ = tmpl;
    target_ = target_dir_ / "quorvelin";
    write_file(target_, "old executable");
    chmod(target_.c_str(), 0750);
  }
  void TearDown() override {
    // The app is destroyed before its target directory goes. TearDown runs before member
    // destructors, so the server still answers while the app shuts down.
    app_.reset();
    fs::remove_all(target_dir_);
  }

  void start(fw::UpdaterOptions o) {
    fw::Context c = qv::testing::minimal_context();
    // Both updater commands are granted, so the page_invoke calls below reach the plugin.
    c.permissions["plugin:updater|check"] = {fw::GrantEntry{true, {"*"}, {}}};
    c.permissions["plugin:updater|download_and_install"] = {fw::GrantEntry{true, {"*"}, {}}};
    app_ = std::make_unique<TestApp>([&](fw::Builder& b) { b.plugin(std::make_unique<fw::UpdaterComponent>(o)); }, c);
  }
  fw::UpdaterOptions options(const std::string& pubkey, std::vector<std::string> endpoints = {}) {
    fw::UpdaterOptions o;
    // With no endpoints given, the fixture's own server is the only endpoint. ca_file makes its
    // self-signed certificate trusted.
    o.config = fw::UpdaterConfig{endpoints.empty() ? std::vector<std::string>{server_.url("/latest.json")} : endpoints,
                                 pubkey};
    o.ca_file = material().cert;
    o.target = target_;
    o.platform_key = "linux-x86_64";
    return o;
  }
  fw::Json check() { return app_->page_invoke("float", "plugin:updater|check"); }
  fw::Json install(const fw::Json& rid) {
    return app_->page_invoke("float", "plugin:updater|download_and_install", {{"rid", rid}});
  }
  // The target as it was, and nothing left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(target_), "old executable");
    // Exactly one entry, the target itself, so a refused install left no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target_dir_), fs::directory_iterator()), 1);
  }

  Server server_;
  fs::path target_dir_, target_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(UpdaterTest, AGoodUpdateIsOfferedAndInstalled) {
  // The ""s literal keeps the bytes after the embedded NUL, which a plain const char* would cut
  // off. The install is therefore checked to copy binary content whole.
  const std::string artifact = "new executable \x7f" "ELF\0\1\2"s;
  server_.set(manifest_for("1.1.0", server_.url("/app.bin"), material().sign(artifact, material().secret_a)).dump(),
              artifact);
  start(options(material().pubkey_a));
  auto offer = check();
  ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
  const fw::Json& u = offer["value"];
  EXPECT_EQ(u["version"], "1.1.0");
  EXPECT_EQ(u["currentVersion"], "1.0.5");
  EXPECT_EQ(u["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(u["body"], "Faster dictation");
  ASSERT_TRUE(u["rid"].is_number_integer());

  auto done = install(u["rid"]);
  ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_TRUE(done["value"].is_null());
  EXPECT_EQ(read_file(target_), artifact);
  struct stat st{};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the target's own permissions, executable bit kept
  // Still one entry: the replacement left nothing beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target_dir_), fs::directory_iterator()), 1);

  // Installed: the same release is no longer offered, the resource is spent.
  auto again = check();
  ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
  EXPECT_TRUE(again["value"].is_null());
  auto reuse = install(u["rid"]);
  EXPECT_FALSE(reuse["ok"].get<bool>());
}

TEST_F(UpdaterTest, ArtifactsThatDoNotVerifyChangeNothing) {
  const std::string artifact = "new executable";
  const std::string good = material().sign(artifact, material().secret_a);
  // The trusted comment altered: the file signature still matches, the global one not.
  std::string text;
  {
    // Decodes the signature back to minisign text. The encoded length is enough room, because
    // decoding only shrinks.
    std::vector<unsigned char> raw(good.size());
    size_t len = 0;
    sodium_base642bin(raw.data(), raw.size(), good.data(), good.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    text.assign(reinterpret_cast<char*>(raw.data()), len);
    // Replaces the ten characters "timestamp:" with eleven, which inserts a digit into the trusted
    // comment and leaves the signature lines as they were.
    text.replace(text.find("timestamp:"), 10, "timestamp:9");
  }
  struct Case {
    std::string name;
    std::string served;     // the bytes downloaded
    std::string signature;  // the manifest's signature
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered artifact", artifact + "!", good, "update refused: the update's signature does not verify"},
      {"signed with another key", artifact, material().sign(artifact, material().secret_b), "update refused: the update was signed with key"},
      {"trusted comment altered", artifact, base64(text), "update refused: the update signature's trusted comment does not verify"},
      {"signature not base64", artifact, "***", "update refused: the update signature is not base64"},
      {"not a minisig", artifact, base64("hello\nworld\n"), "update refused: the update signature is not a minisign signature"},
  };
  // One app serves every case. Each case swaps what the server returns, and check hands out a
  // fresh rid for it.
  start(options(material().pubkey_a));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set(manifest_for("1.2.0", server_.url("/app.bin"), c.signature).dump(), c.served);
    auto offer = check();
    ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
    auto done = install(offer["value"]["rid"]);
    EXPECT_FALSE(done["ok"].get<bool>());
    // Compared as a prefix, since some messages go on past the stated text. A reply with no error
    // gives "", which fails the compare.
    EXPECT_EQ(done.value("error", "").substr(0, c.error.size()), c.error) << done.dump();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, BothMinisignAlgorithmsVerify) {
  const std::string data = "some release bytes";
  for (bool legacy : {false, true}) {
    const std::string sig = material().sign(data, material().secret_a, legacy);
    // Each form must accept its own data and reject the same data with one byte appended.
    EXPECT_TRUE(fw::verify_minisign(data, sig, material().pubkey_a)) << legacy;
    EXPECT_FALSE(fw::verify_minisign(data + "x", sig, material().pubkey_a)) << legacy;
  }
}

TEST_F(UpdaterTest, OnlyHttpsIsEverUsed) {
  const std::string artifact = "new executable";
  const std::string sig = material().sign(artifact, material().secret_a);
  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    std::string artifact_url;
    std::string error;
    bool at_check;
  };
  // at_check marks refusals that come during check. The redirect case only fails at install, once
  // the artifact request is redirected.
  const std::vector<Case> cases = {
      {"http endpoint", {"http://127.0.0.1:1/latest.json"}, server_.url("/app.bin"),
       "refused the update endpoint: its address is not HTTPS", true},
      {"http among https endpoints", {server_.url("/latest.json"), "http://127.0.0.1:1/latest.json"},
       server_.url("/app.bin"), "refused the update endpoint: its address is not HTTPS", true},
      {"http artifact", {}, "http://127.0.0.1:1/app.bin", "invalid update manifest: the download address is not HTTPS", true},
      {"redirect to http", {}, server_.url("/to-http"), "refused the update: its address is not HTTPS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is reset per case. Each case restarts the app, because endpoints are part of the
    // options.
    server_.manifest_hits = 0;
    server_.set(manifest_for("1.2.0", c.artifact_url, sig).dump(), artifact);
    start(options(material().pubkey_a, c.endpoints));
    auto offer = check();
    if (c.at_check) {
      EXPECT_FALSE(offer["ok"].get<bool>());
      EXPECT_EQ(offer.value("error", ""), c.error);
      // The http-artifact case fetches a valid manifest from the HTTPS server, so only endpoint
      // cases can require zero hits. The mixed case has an HTTPS first endpoint and still gets
      // zero, so every endpoint is checked before any is fetched.
      if (c.name != "http artifact") {
        EXPECT_EQ(server_.manifest_hits.load(), 0);
      }
    } else {
      ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
      auto done = install(offer["value"]["rid"]);
      EXPECT_FALSE(done["ok"].get<bool>());
      EXPECT_EQ(done.value("error", ""), c.error);
    }
    expect_untouched();
  }
}

TEST_F(UpdaterTest, AnArtifactOverTheLimitIsRefusedWhole) {
  // Correctly signed, but larger than we take: refused, nothing written.
  const std::string artifact(4096, 'x');
  server_.set(manifest_for("1.2.0", server_.url("/app.bin"), material().sign(artifact, material().secret_a)).dump(),
              artifact);
  auto o = options(material().pubkey_a);
  o.max_artifact_bytes = 1000;
  start(o);
  auto offer = check();
  ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
  auto done = install(offer["value"]["rid"]);
  EXPECT_FALSE(done["ok"].get<bool>());
  // rfind(prefix, 0) == 0 is a starts-with test. The reason after the prefix comes from the fetch
  // layer.
  EXPECT_EQ(done.value("error", "").rfind("failed to fetch the update: ", 0), 0u) << done.dump();
  expect_untouched();
}

TEST_F(UpdaterTest, AnHttpsRedirectIsFollowed) {
  const std::string artifact = "moved executable";
  server_.set(manifest_for("2.0.0", server_.url("/moved"), material().sign(artifact, material().secret_a)).dump(), artifact);
  start(options(material().pubkey_a));
  auto offer = check();
  ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
  auto done = install(offer["value"]["rid"]);
  ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_EQ(read_file(target_), artifact);
}

TEST_F(UpdaterTest, AServerWeDoNotTrustIsRefused) {
  // The signature is never examined, because the check fails at TLS before the manifest is read.
  server_.set(manifest_for("2.0.0", server_.url("/app.bin"), "x").dump());
  auto o = options(material().pubkey_a);
  o.ca_file.reset();  // the system's trust store knows nothing of our certificate
  start(o);
  auto offer = check();
  EXPECT_FALSE(offer["ok"].get<bool>());
  EXPECT_EQ(offer.value("error", "").rfind("failed to fetch the update manifest", 0), 0u) << offer.dump();
}

TEST_F(UpdaterTest, InvalidManifestsAreRefused) {
  // Each case edits its own copy of this manifest through with. The signature only has to be
  // non-empty, because parse_manifest does not verify it.
  const fw::Json good = manifest_for("1.2.0", server_.url("/app.bin"), "c2ln");
  auto with = [&](auto change) {
    fw::Json m = good;
    change(m);
    return m.dump();
  };
  struct Case {
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "invalid update manifest: not JSON"},
      {"[1]", "invalid update manifest: not a JSON object"},
      {with([](fw::Json& m) { m.erase("version"); }), "invalid update manifest: no version"},
      {with([](fw::Json& m) { m["version"] = "1.2"; }), "invalid update manifest: \"1.2\" is not a semantic version"},
      {with([](fw::Json& m) { m["version"] = 12; }), "invalid update manifest: no version"},
      {with([](fw::Json& m) { m["notes"] = 5; }), "invalid update manifest: notes is not text"},
      {with([](fw::Json& m) { m["pub_date"] = "yesterday"; }), "invalid update manifest: pub_date is not an RFC 3339 date"},
      {with([](fw::Json& m) { m["platforms"] = fw::Json::array(); }), "invalid update manifest: platforms is not an object"},
      {with([](fw::Json& m) { m["platforms"] = {{"darwin-aarch64", m["platforms"]["linux-x86_64"]}}; }),
       "invalid update manifest: no entry for the platform linux-x86_64"},
      {with([](fw::Json& m) { m["platforms"]["linux-x86_64"].erase("signature"); }), "invalid update manifest: no signature"},
      {with([](fw::Json& m) { m["platforms"]["linux-x86_64"]["signature"] = ""; }), "invalid update manifest: no signature"},
      {with([](fw::Json& m) { m["platforms"]["linux-x86_64"].erase("url"); }), "invalid update manifest: no download address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto r = fw::parse_manifest(c.manifest, "linux-x86_64");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // And through the component, from the server.
  server_.set(cases[3].manifest);
  start(options(material().pubkey_a));
  auto offer = check();
  EXPECT_FALSE(offer["ok"].get<bool>());
  EXPECT_EQ(offer.value("error", ""), cases[3].error);
  expect_untouched();
}

// The manifest is unsigned and read before any signature check: its date
// is checked in one pass, so a long one costs nothing and cannot recurse.
TEST(UpdateManifest, PublicationDateForms) {
  struct Case {
    std::string date;
    bool ok;
  };
  // A fraction of 50000 digits, longer than any real date.
  const std::string long_fraction = "2026-12-01T10:00:00." + std::string(50000, '7') + "Z";
  const std::vector<Case> cases = {
      {"2026-12-01T10:00:00Z", true},
      {"2026-12-01t10:00:00z", true},
      {"2026-12-01 10:00:00.25+01:00", true},
      {"2026-12-01T10:00:00-08:30", true},
      {long_fraction, true},
      {"2026-12-01T10:00:00", false},
      {"2026-12-01T10:00:00.Z", false},
      {"2026-12-01T10:00:00+0100", false},
      {"2026-12-01T10:00:00Zx", false},
      {"2026-12-1T10:00:00Z", false},
      {"2026-12-01X10:00:00Z", false},
      {"", false},
      {long_fraction + "!", false},
      {std::string(50000, '1'), false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters, so the 50000-character cases do not flood the output.
    SCOPED_TRACE(c.date.substr(0, 40));
    fw::Json m = manifest_for("1.2.0", "https://example.test/app.bin", "c2ln");
    m["pub_date"] = c.date;
    auto r = fw::parse_manifest(m.dump(), "linux-x86_64");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (r) {
      // The date is returned exactly as given. A lower-case t or z, or a space separator, is not
      // normalised.
      EXPECT_EQ(r->date, c.date);
    } else {
      EXPECT_EQ(r.error().message(), "invalid update manifest: pub_date is not an RFC 3339 date");
    }
  }
}

TEST_F(UpdaterTest, OnlyANewerVersionIsAnUpdate) {
  struct Case {
    std::string version;
    int status;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"1.0.5", 200, false},       {"1.0.4", 200, false},  {"1.0.5-rc.1", 200, false}, {"0.9.9", 200, false},
      {"1.0.5+build.7", 200, false}, {"1.0.6-beta", 200, true}, {"v1.0.10", 200, true},  {"1.0.6", 204, false},
  };
  start(options(material().pubkey_a));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    server_.manifest_status = c.status;
    // A 204 is served with an empty body, and check reports no update rather than an error.
    server_.set(c.status == 204 ? "" : manifest_for(c.version, server_.url("/app.bin"), "c2ln").dump());
    auto offer = check();
    ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
    EXPECT_EQ(!offer["value"].is_null(), c.offered) << offer.dump();
  }
}

TEST_F(UpdaterTest, ServerErrorsAndBadSettingsAreReported) {
  server_.manifest_status = 404;
  server_.set("{}");
  start(options(material().pubkey_a));
  auto offer = check();
  EXPECT_FALSE(offer["ok"].get<bool>());
  EXPECT_EQ(offer.value("error", ""), "the update server answered 404 Not Found");
  // Rid 99 was never handed out, so install refuses it.
  EXPECT_FALSE(install(99)["ok"].get<bool>());

  // A key that is not a minisign key: the application starts, checks refuse.
  start(options("bm90IGEga2V5"));
  offer = check();
  EXPECT_FALSE(offer["ok"].get<bool>());
  EXPECT_EQ(offer.value("error", ""), "the update public key is not a minisign public key");
  expect_untouched();
}

TEST(UpdaterVersions, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<std::string> ordered = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                            "1.0.1",            "1.9.0",         "1.10.0",           "2.0.0",
                                            "18446744073709551616.0.0"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    // Each neighbour pair is compared both ways, expecting -1 then 1.
    EXPECT_EQ(fw::compare_versions(ordered[i], ordered[i + 1]), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(fw::compare_versions(ordered[i + 1], ordered[i]), 1);
  }
  // Build metadata does not count, and a leading v is accepted.
  EXPECT_EQ(fw::compare_versions("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_EQ(fw::compare_versions("v1.2.3", "1.2.3"), 0);
  // A two-part version and a leading zero are invalid, and the comparison result then tests false.
  EXPECT_FALSE(fw::compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(fw::compare_versions("01.0.0", "1.0.0"));
}

TEST(UpdaterReplace, ANewFileGetsExecutableDefaults) {
  char tmpl[] = "/tmp/qv-replace-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path t = fs::path(tmpl) / "new";
  ASSERT_TRUE(fw::replace_file(t, "bytes"));
  struct stat st{};
  ASSERT_EQ(stat(t.c_str(), &st), 0);
  // A file with no previous mode to keep gets 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_file(t), "bytes");
  // A directory in the way is not replaced.
  EXPECT_FALSE(fw::replace_file(fs::path(tmpl), "x"));
  fs::remove_all(tmpl);
}

}  // namespace
