// The context generator refuses an updater key file that is not a minisign
// public key, so a malformed key fails the build instead of shipping an
// application whose updates are silently off.

#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so a CRLF file keeps its carriage returns, which one of the
// cases below relies on. If the key file cannot be opened, the result is empty and the newline
// search fails the test.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string b64(std::string_view bytes) {
  // sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so the
  // buffer is one byte longer than the text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that trailing NUL so the string holds only the base64 characters, e.g. 41 bytes give 56
  // characters.
  out.resize(out.size() - 1);
  return out;
}

// Decoded data is never longer than its base64 text, so a buffer of text.size() bytes is enough.
// Any decode failure returns an empty string, which the 42-byte assertion then rejects.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

}  // namespace

TEST(ContextGenerator, RefusesAMalformedUpdaterKey) {
  ASSERT_GE(sodium_init(), 0);
  const std::string good = read_text(fs::path(QV_SOURCE_DIR) / "app/updater.pub");
  // Splits the checked-in key file into its comment line and its base64 key line. Each malformed
  // case below is built from these two pieces.
  const size_t nl = good.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = good.substr(0, nl);
  std::string key_line = good.substr(nl + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  const std::string raw = unb64(key_line);
  // A minisign public key holds 42 bytes: a two-byte algorithm tag, an eight-byte key id and a
  // 32-byte Ed25519 key.
  ASSERT_EQ(raw.size(), 42u);
  std::string other_alg = raw;
  // Changes the second byte of the algorithm tag while keeping the length at 42, so only the
  // algorithm check can reject this case.
  other_alg[1] = 'D';

  struct Case {
    std::string file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "expected two lines"},
      {key_line + "\n", "expected two lines"},
      {"comment\n" + key_line + "\n", "the first line is not an \"untrusted comment:\""},
      {comment + "\n" + key_line + "\nextra\n", "more than two lines"},
      {comment + "\n" + key_line.substr(1) + "\n", "the key line is not base64"},
      {comment + "\n!" + key_line.substr(1) + "\n", "the key line is not base64"},
      {comment + "\r\n" + key_line + "\r\n", "the key line is not base64"},
      {comment + "\n" + b64(raw.substr(0, 41)) + "\n", "the key holds 41 bytes, not 42"},
      {comment + "\n" + b64(raw + "xyz") + "\n", "the key holds 45 bytes, not 42"},
      {comment + "\n" + b64(other_alg) + "\n", "the key is not an Ed25519"},
      {comment + " and a much longer comment than minisign writes\n" + key_line + "\n",
       "the file encodes to 216 characters, not 152"},
  };
  // All cases share one directory. Because the output path never changes, the check that
  // context.cpp is absent also shows that no earlier case left one behind.
  qv::testing::TempDir tmp("qv-genkey");
  const std::string generator = std::string(QV_BINARY_DIR) + "/qv_gen_context";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path key = tmp / "updater.pub";
    // Truncating rewrites the key file for each case, so no bytes from a longer earlier case
    // remain.
    std::ofstream(key, std::ios::binary | std::ios::trunc) << c.file;
    auto out = platform::process::run(
        generator, {"--app", std::string(QV_SOURCE_DIR) + "/app", "--permissions",
                    std::string(QV_SOURCE_DIR) + "/framework/permissions", "--dist", (tmp / "dist").string(), "--pubkey",
                    key.string(), "--endpoint", "https://example.test/latest.json", "--out", (tmp / "context.cpp").string()});
    // An empty result means the generator could not be run at all, which differs from the refusal
    // this test expects.
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_FALSE(out->success());
    // The generator must name the specific reason, not just fail, so each case proves which check
    // caught it.
    EXPECT_NE(out->stderr_bytes.find("is not a minisign public key: " + c.reason), std::string::npos)
        << out->stderr_bytes;
    EXPECT_FALSE(fs::exists(tmp / "context.cpp"));
  }
}
