/*
 * Looks for a newer semantic version at HTTPS manifest endpoints, downloads the artifact the
 * manifest names, checks its minisign signature with libsodium, and swaps it in for the target
 * file by an atomic rename. The page commands registered in the constructor run Shared::check,
 * which stores each offered Update under a fresh resource id. They later run Shared::install for
 * that id. init fills the configuration, version, platform key and target, which both methods then
 * read without locking. mu guards only the resource table, the id counter and the installed
 * version, and the installing flag keeps installs from overlapping. A bad setting is kept in
 * setup_error instead of failing init, and both check and install return it before doing anything
 * else.
 */
#include "framework/updater.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/diag.hpp"
#include "platform/http.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace fw {

namespace fs = std::filesystem;

namespace {

bool is_https(std::string_view url) { return qv::istarts_with(url, "https://") && url.size() > 8; }

// Returns nullopt when sodium_init fails, as well as when the text is not valid base64.
std::optional<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Line breaks and blanks are tolerated (wrapped encodings).
  return qv::base64_decode(text, qv::Base64::Standard, " \t\r\n");
}

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line, but
// blank lines in the middle are kept. For "a\r\nb\n" the result is {"a", "b"}. The views point
// into `text`, so the caller must keep it alive.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// key_id is the 8-byte id that follows the two algorithm bytes in a minisign key; key is the
// Ed25519 public key.
struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// Accepts the key file's text, that text in base64, or the key line alone. Input without the
// comment is decoded; if the decoded text holds the comment it replaces the input, and otherwise
// the input is kept as the key line itself.
qv::Result<PublicKey> parse_pubkey(std::string_view pubkey) {
  const qv::Error bad("the update public key is not a minisign public key");
  std::string text(pubkey);
  if (text.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64_decode(pubkey);
    if (!decoded) return std::unexpected(bad);
    // Either the whole key file encoded, or the key line itself.
    if (decoded->find("untrusted comment:") != std::string::npos) text = *decoded;
  }
  std::string key_line;
  // The key line is the first non-empty line that is not the untrusted comment.
  if (text.find("untrusted comment:") != std::string::npos) {
    for (auto line : lines_of(text))
      if (!line.empty() && !line.starts_with("untrusted comment:")) {
        key_line = std::string(line);
        break;
      }
  } else {
    key_line = text;
  }
  auto raw = base64_decode(key_line);
  // The decoded key must be exactly 2 algorithm bytes, 8 id bytes and the public key, and start
  // with "Ed"; any other size or prefix is refused.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(bad);
  PublicKey pk;
  // Id from bytes 2 to 9, key from byte 10 on.
  std::memcpy(pk.key_id.data(), raw->data() + 2, 8);
  std::memcpy(pk.key.data(), raw->data() + 10, pk.key.size());
  return pk;
}

std::string key_id_hex(const unsigned char* id) {
  // minisign prints the id as a little-endian 64-bit number
  std::string out;
  // Bytes are printed from index 7 down to 0, so id bytes 01 02 … 08 print as "0807060504030201".
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" replaced by "aa" in "a" gives "aa" and stops.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The result is used both for the {{arch}} placeholder and for the default platform key.
std::string machine_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "arm64") m = "aarch64";
  if (m == "i686" || m == "i586" || m == "i486") m = "i686";
  return m;
}

// A GET that never leaves HTTPS, following at most a few redirects by hand
// so that each hop's address is checked.
qv::Result<platform::http::Response> get_https(std::string url, const std::optional<fs::path>& ca_file,
                                               std::size_t max_bytes, std::chrono::milliseconds timeout,
                                               std::string_view what) {
  // At most six requests: the first one plus five redirects. Each hop's address passes is_https
  // before it is sent.
  for (int hop = 0; hop <= 5; ++hop) {
    if (!is_https(url)) return qv::fail(fmt::format("refused the {}: its address is not HTTPS", what));
    platform::http::Request req;
    req.url = url;
    req.ca_file = ca_file;
    req.timeout = timeout;
    // The connect timeout is fixed at 30 s, whatever `timeout` is.
    req.connect_timeout = std::chrono::seconds(30);
    req.max_body_bytes = max_bytes;
    // Redirects are off in the HTTP layer so that this loop sees, and can check, every Location.
    req.follow_redirects = false;
    auto resp = platform::http::send(req);
    if (!resp) return qv::fail(fmt::format("failed to fetch the {}: {}", what, resp.error().message));
    // Any 3xx except 304 is followed; 304 and every other status go back to the caller to judge.
    if (resp->status >= 300 && resp->status <= 399 && resp->status != 304) {
      auto location = resp->header("Location");
      if (!location || location->empty()) return qv::fail(fmt::format("failed to fetch the {}: a redirect without a target", what));
      std::string next(*location);
      // Only a Location with a single leading '/' is joined to the current host. "//host/…" and
      // paths without a slash stay as they are, and then fail is_https on the next pass unless the
      // hop limit ends the loop first.
      if (next.front() == '/' && (next.size() < 2 || next[1] != '/')) {
        // Same host: keep "https://host[:port]" of the current address.
        auto host_end = url.find('/', 8);
        next = url.substr(0, host_end) + next;
      }
      url = std::move(next);
      continue;
    }
    return std::move(*resp);
  }
  return qv::fail(fmt::format("failed to fetch the {}: too many redirects", what));
}

// ---- semantic versions ----

struct Version {
  // Major, minor and patch kept as digit text and compared by compare_numbers, so very long
  // numbers cannot overflow.
  std::string core[3];
  std::vector<std::string> pre;
};

// Strips one leading v/V, drops build data after '+', and splits the pre-release part at the first
// '-' into dot-separated identifiers. "v1.2.3-rc.1+b5" gives core {"1","2","3"} and pre
// {"rc","1"}.
std::optional<Version> read_version(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  if (!is_semver(v)) return std::nullopt;
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);  // build data: no precedence
  Version out;
  std::string_view pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    out.core[i] = std::string(v.substr(0, dot));
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    out.pre.emplace_back(pre.substr(0, dot));
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers without leading zeros of any length: longer is larger.
int compare_numbers(std::string_view a, std::string_view b) {
  // "9" against "10" returns -1 on length alone; equal lengths fall through to comparing
  // characters, so "12" against "19" returns -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// YYYY-MM-DD[Tt ]hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm), read in one pass:
// the manifest is unsigned, and a backtracking matcher would recurse once
// per character of a long fraction.
bool valid_rfc3339(std::string_view s) {
  // `i` is one cursor that both lambdas advance. one_of moves it only on a match, which is what
  // lets the Z test below fall through to the offset test at the same position.
  std::size_t i = 0;
  auto digits = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  auto one_of = [&](std::string_view set) {
    if (i >= s.size() || set.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  // Only the shape is checked, not ranges: month 99 or hour 99 pass.
  if (!(digits(4) && one_of("-") && digits(2) && one_of("-") && digits(2) && one_of("Tt ") && digits(2) &&
        one_of(":") && digits(2) && one_of(":") && digits(2)))
    return false;
  // The fraction is optional, but a '.' must be followed by at least one digit.
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(1)) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  // A Z or z must end the string.
  if (one_of("Zz")) return i == s.size();
  return one_of("+-") && digits(2) && one_of(":") && digits(2) && i == s.size();
}

}  // namespace

// Compares the three core numbers, then ranks a release above its pre-releases, then compares
// pre-release identifiers pair by pair.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = read_version(a), vb = read_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (int c = compare_numbers(va->core[i], vb->core[i])) return c;
  // A pre-release sorts before its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  // Two numeric identifiers compare as numbers, a numeric one sorts below an alphanumeric one, and
  // otherwise bytes decide. "1.0.0-alpha.1" sorts before "1.0.0-alpha.beta".
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    int c;
    if (nx && ny)
      c = compare_numbers(x, y);
    else if (nx != ny)
      c = nx ? -1 : 1;
    else
      c = x < y ? -1 : x > y ? 1 : 0;
    if (c) return c;
  }
  // When all shared identifiers are equal, the shorter list sorts first: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

qv::Result<void> verify_minisign(std::string_view data, std::string_view minisig_b64, std::string_view pubkey) {
  if (sodium_init() < 0) return qv::fail("the signature library cannot start");
  auto pk = parse_pubkey(pubkey);
  if (!pk) return std::unexpected(pk.error());
  auto text = base64_decode(minisig_b64);
  if (!text) return qv::fail("the update signature is not base64");
  auto lines = lines_of(*text);
  // The .minisig must have the untrusted comment, the signature line, the trusted comment and the
  // global signature in that order; later lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return qv::fail("the update signature is not a minisign signature");
  auto sig = base64_decode(lines[1]);
  // The signature line decodes to 2 algorithm bytes, the 8-byte key id and the signature.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return qv::fail("the update signature is not a minisign signature");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());
  std::string_view alg(sig->data(), 2);
  // A key id mismatch is reported with both ids, so the wrong key can be named before any
  // cryptography runs.
  if (std::memcmp(sig_bytes + 2, pk->key_id.data(), 8) != 0)
    return qv::fail(fmt::format("the update was signed with key {}, not with the configured key {}", key_id_hex(sig_bytes + 2),
                                key_id_hex(pk->key_id.data())));
  int ok;
  if (alg == "ED") {
    // Prehashed: the signature covers the BLAKE2b-512 digest of the file.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // Unkeyed (null key) hash with the largest output crypto_generichash offers.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes + 10, digest, sizeof digest, pk->key.data());
  } else if (alg == "Ed") {
    ok = crypto_sign_verify_detached(sig_bytes + 10, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     pk->key.data());
  } else {
    return qv::fail("the update signature uses an unknown algorithm");
  }
  if (ok != 0) return qv::fail("the update's signature does not verify");
  // The trusted comment is signed together with the signature itself.
  std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return qv::fail("the update signature is not a minisign signature");
  // The global signature covers the signature bytes followed by the comment text, checked with the
  // same key; both checks must pass.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes + 10), crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  pk->key.data()) != 0)
    return qv::fail("the update signature's trusted comment does not verify");
  return {};
}

qv::Result<Update> parse_manifest(std::string_view text, const std::string& platform_key) {
  auto invalid = [](std::string why) { return qv::fail("invalid update manifest: " + why); };
  // Parsed without exceptions, so malformed text yields a discarded value rather than a throw.
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded()) return invalid("not JSON");
  if (!m.is_object()) return invalid("not a JSON object");
  Update u;
  if (!m.contains("version") || !m["version"].is_string()) return invalid("no version");
  u.version = m["version"].get<std::string>();
  if (!read_version(u.version)) return invalid(fmt::format("\"{}\" is not a semantic version", u.version));
  // Validation allows a leading v/V, and here it is removed, so "v2.0.0" is stored as "2.0.0".
  if (!u.version.empty() && (u.version.front() == 'v' || u.version.front() == 'V')) u.version.erase(0, 1);
  // notes and pub_date are optional and null counts as absent; any other non-text value is
  // refused.
  if (m.contains("notes") && !m["notes"].is_null()) {
    if (!m["notes"].is_string()) return invalid("notes is not text");
    u.body = m["notes"].get<std::string>();
  }
  if (m.contains("pub_date") && !m["pub_date"].is_null()) {
    if (!m["pub_date"].is_string() || !valid_rfc3339(m["pub_date"].get<std::string>()))
      return invalid("pub_date is not an RFC 3339 date");
    u.date = m["pub_date"].get<std::string>();
  }
  const Json* entry = nullptr;
  // With "platforms", the entry for platform_key must exist; without it, the top-level object
  // itself is read as the entry.
  if (m.contains("platforms")) {
    const Json& p = m["platforms"];
    if (!p.is_object()) return invalid("platforms is not an object");
    if (!p.contains(platform_key)) return invalid(fmt::format("no entry for the platform {}", platform_key));
    entry = &p[platform_key];
  } else {
    entry = &m;  // a manifest for one platform: url and signature at the top
  }
  if (!entry->is_object()) return invalid(fmt::format("the entry for {} is not an object", platform_key));
  if (!entry->contains("url") || !(*entry)["url"].is_string()) return invalid("no download address");
  if (!entry->contains("signature") || !(*entry)["signature"].is_string() || (*entry)["signature"].get<std::string>().empty())
    return invalid("no signature");
  u.url = (*entry)["url"].get<std::string>();
  u.signature = (*entry)["signature"].get<std::string>();
  // The address is also checked again at every download hop by get_https.
  if (!is_https(u.url)) return invalid("the download address is not HTTPS");
  return u;
}

qv::Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  mode_t mode = 0755;
  struct stat st{};
  // stat follows symlinks. An existing target must be a regular file, and all of its mode bits
  // (07777, setuid included) carry over.
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return qv::fail(fmt::format("cannot replace {}: not a regular file", target.string()));
    mode = st.st_mode & 07777;
  }
  // "." when the target has no directory part.
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Beside the target, so the rename stays on one file system and is atomic.
  std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp fills in the XXXXXX and creates the file exclusively; for target "app" the name looks
  // like ".app.update-" plus six characters. O_CLOEXEC keeps it out of child processes.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return qv::fail(fmt::format("cannot write beside {}: {}", target.string(), std::strerror(errno)));
  // errno is saved before close and unlink can change it. The temporary file is removed, and the
  // target is left untouched.
  auto fail_with = [&](std::string what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return qv::fail(fmt::format("cannot install the update: {}: {}", what, std::strerror(err)));
  };
  std::string_view rest = bytes;
  // Loops over short writes and retries on EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress and no reason: do not report a stale one
    if (n <= 0) return fail_with("write failed");
    rest.remove_prefix(std::size_t(n));
  }
  // The mode is set before the rename, so the target name never shows the temporary file's private
  // mode.
  if (::fchmod(fd, mode) != 0) return fail_with("chmod failed");
  // Flushed before the rename so that the new name cannot point at unwritten data after a crash.
  if (::fsync(fd) != 0) return fail_with("fsync failed");
  // The descriptor is released even when close fails, so fail_with, which closes it again, is not
  // used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return qv::fail(fmt::format("cannot install the update: close failed: {}", std::strerror(err)));
  }
  // On failure the temporary file is removed and the old target stays in place.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return qv::fail(fmt::format("cannot install the update: rename failed: {}", std::strerror(err)));
  }
  // Flushing the directory makes the rename durable; its failure is ignored because the new file
  // is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- component ----

struct UpdaterComponent::Shared {
  UpdaterOptions options;
  // Set by init; read-only afterwards.
  UpdaterConfig config;
  std::string current_version;
  std::string platform_key;
  fs::path target;
  std::string setup_error;  // a bad setting, reported by every check

  mutable std::mutex mu;
  // Updates the check command offered, keyed by the rid given to the page. An entry is removed
  // only after its install succeeds.
  std::map<int64_t, Update> resources;
  // Only increases, so a rid is never handed out twice.
  int64_t next_rid = 1;
  // Set only after a successful install; it becomes check's baseline and install's lower bound.
  std::optional<std::string> installed_version;
  // Tested with exchange outside mu.
  std::atomic<bool> installing{false};

  qv::Result<std::optional<Update>> check() const;
  qv::Result<void> install(const Update& update);
};

qv::Result<std::optional<Update>> UpdaterComponent::Shared::check() const {
  if (!setup_error.empty()) return qv::fail(setup_error);
  if (config.endpoints.empty()) return qv::fail("no update endpoint is configured");
  for (const auto& e : config.endpoints)
    if (!is_https(e)) return qv::fail("refused the update endpoint: its address is not HTTPS");
  // Comparison uses the installed version when one exists, while the {{current_version}}
  // placeholder and Update::current_version always carry the running version.
  std::string baseline = current_version;
  {
    std::lock_guard l(mu);
    if (installed_version) baseline = *installed_version;
  }
  // Holds the error of the latest failed endpoint, reported only when none answers.
  std::optional<qv::Error> last;
  // Endpoints are tried in order; the first that answers decides.
  for (const auto& endpoint : config.endpoints) {
    std::string url = replace_all(endpoint, "{{current_version}}", current_version);
    url = replace_all(url, "{{target}}", "linux");
    url = replace_all(url, "{{arch}}", machine_arch());
    auto resp = get_https(url, options.ca_file, options.max_manifest_bytes, options.manifest_timeout, "update manifest");
    if (!resp) {
      last = resp.error();
      continue;
    }
    // 204 means no update and stops without asking later endpoints.
    if (resp->status == 204) return std::nullopt;
    // Any other non-200 status, 304 included, moves on to the next endpoint.
    if (resp->status != 200) {
      last = qv::Error(fmt::format("the update server answered {}", resp->status_text()));
      continue;
    }
    auto update = parse_manifest(resp->body, platform_key);
    if (!update) return std::unexpected(update.error());
    auto order = compare_versions(update->version, baseline);
    // The manifest's version already passed read_version, so only a non-semantic baseline can make
    // this fail.
    if (!order) return qv::fail(fmt::format("the current version \"{}\" is not a semantic version", baseline));
    // An equal or older version is not offered.
    if (*order <= 0) return std::nullopt;
    update->current_version = current_version;
    return std::optional<Update>(std::move(*update));
  }
  return std::unexpected(last.value_or(qv::Error("no update endpoint answered")));
}

qv::Result<void> UpdaterComponent::Shared::install(const Update& update) {
  if (!setup_error.empty()) return qv::fail(setup_error);
  // exchange returns the old value, so only the caller that turns it from false to true goes on.
  // Done clears it on every return path below.
  if (installing.exchange(true)) return qv::fail("an update is being installed already");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{installing};
  {
    std::lock_guard l(mu);
    // Compared only with a version installed during this run; value_or(1) lets an unparsable
    // comparison through.
    if (installed_version && compare_versions(update.version, *installed_version).value_or(1) <= 0)
      return qv::fail(fmt::format("version {} is installed already", *installed_version));
  }
  // Empty when init could not resolve the target.
  if (target.empty()) return qv::fail("cannot tell which file to update");
  auto resp = get_https(update.url, options.ca_file, options.max_artifact_bytes, options.download_timeout, "update");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return qv::fail(fmt::format("failed to download the update: the server answered {}", resp->status_text()));
  if (resp->body.empty()) return qv::fail("failed to download the update: it is empty");
  // Nothing is written before the signature has verified.
  if (auto ok = verify_minisign(resp->body, update.signature, config.pubkey); !ok)
    return qv::fail(ok.error(), fmt::format("update refused: {}", ok.error().message()));
  // replace_file leaves the target as it was on any failure.
  if (auto ok = replace_file(target, resp->body); !ok) return std::unexpected(ok.error());
  {
    std::lock_guard l(mu);
    // Recorded only after the file has been replaced.
    installed_version = update.version;
  }
  qv::eprintln("update {} installed; it takes effect at the next start", update.version);
  return {};
}

UpdaterComponent::UpdaterComponent(UpdaterOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  // The bodies hold the shared part, never `this`: an async body may still
  // run while the application object is taken apart.
  auto shared = shared_;
  // Keeps a copy of the offered Update under a new rid and returns its fields, or null when
  // nothing newer is offered.
  commands_.async("plugin:updater|check", {}, [shared]() -> CommandResult {
    auto r = shared->check();
    if (!r) return std::unexpected(r.error().message());
    if (!*r) return nullptr;
    const Update& u = **r;
    int64_t rid;
    {
      std::lock_guard l(shared->mu);
      rid = shared->next_rid++;
      shared->resources[rid] = u;
    }
    Json out = {{"rid", rid}, {"version", u.version}, {"currentVersion", u.current_version}};
    // date and body are always present, as null when the manifest had none.
    out["date"] = u.date ? Json(*u.date) : Json(nullptr);
    out["body"] = u.body ? Json(*u.body) : Json(nullptr);
    return out;
  });
  // The Update is copied out under mu and the lock is released before install, so the download
  // never holds mu.
  commands_.async("plugin:updater|download_and_install", {"rid"}, [shared](int64_t rid) -> CommandResult {
    std::optional<Update> u;
    {
      std::lock_guard l(shared->mu);
      if (auto it = shared->resources.find(rid); it != shared->resources.end()) u = it->second;
    }
    if (!u) return std::unexpected(fmt::format("no update with resource id {}", rid));
    if (auto ok = shared->install(*u); !ok) return std::unexpected(ok.error().message());
    // The rid is erased only on success, so a failed install can be retried with the same rid.
    std::lock_guard l(shared->mu);
    shared->resources.erase(rid);
    return nullptr;
  });
}

// Settings come from options.config, else from the component's JSON object, else from the
// context's updater settings. A bad setting only fills setup_error, and the result is always
// success.
qv::Result<void> UpdaterComponent::init(AppHandle app, const Json& config) {
  Shared& s = *shared_;
  const UpdaterOptions& o = s.options;
  if (o.config) {
    s.config = *o.config;
  } else if (config.is_object()) {
    if (config.contains("endpoints")) {
      if (!config["endpoints"].is_array()) {
        s.setup_error = "the update endpoints are not a list";
      } else {
        // The first non-text endpoint stops the loop; setup_error then turns updates off anyway.
        for (const auto& e : config["endpoints"]) {
          if (!e.is_string()) {
            s.setup_error = "an update endpoint is not text";
            break;
          }
          s.config.endpoints.push_back(e.get<std::string>());
        }
      }
    }
    if (config.contains("pubkey")) {
      if (config["pubkey"].is_string())
        s.config.pubkey = config["pubkey"].get<std::string>();
      else
        s.setup_error = "the update public key is not text";
    }
  } else {
    s.config = app.context().updater;
  }
  if (s.setup_error.empty()) {
    // The key is parsed here so a bad key is reported at startup rather than only when an install
    // is tried.
    if (auto pk = parse_pubkey(s.config.pubkey); !pk) s.setup_error = pk.error().message();
  }
  s.current_version = o.current_version.value_or(app.context().version);
  s.platform_key = o.platform_key.empty() ? "linux-" + machine_arch() : o.platform_key;
  if (o.target) {
    std::error_code ec;
    // A canonical path makes the rename replace the real file rather than a symlink to it; when
    // resolution fails, the path is used as given.
    auto canon = fs::canonical(*o.target, ec);
    s.target = ec ? *o.target : canon;
  } else {
    // Resolved now: once replaced, /proc/self/exe names a deleted file.
    std::error_code ec;
    s.target = fs::read_symlink("/proc/self/exe", ec);
    // An empty target makes install refuse.
    if (ec) s.target.clear();
  }
  if (!s.setup_error.empty()) qv::eprintln("updates are off: {}", s.setup_error);
  return {};
}

bool UpdaterComponent::handle(AppHandle app, const std::string&, const InvokeRequest& req, const Resolver& resolver) {
  // The command name is not used; the table dispatches on the request.
  return commands_.dispatch(app, req, resolver);
}

qv::Result<std::optional<Update>> UpdaterComponent::check() const { return shared_->check(); }

qv::Result<void> UpdaterComponent::download_and_install(const Update& update) { return shared_->install(update); }

}  // namespace fw
