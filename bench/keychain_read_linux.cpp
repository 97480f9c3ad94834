// The sign-in token's read before every upload, through the Linux backend
// on a real Secret Service (gnome-keyring on a D-Bus session bus of the
// bench's own, with its own HOME), beside the anchor: one libsecret lookup
// of the same item on the same keyring.
#include "platform/keychain.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/secret_service.hpp"

#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;

constexpr const char* kService = "com.quorvelin.desktop";
constexpr const char* kAccount = "jwt_token";
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2lnbmF0dXJlLW9mLWEtdG9rZW4";

// The keyring, started once for every benchmark of the run.
struct Keyring {
  qv::testing::TempDir root{"qv-bench-keyring"};
  qv::testing::PrivateBus bus;
  std::unique_ptr<qv::testing::SecretService> secrets;
  std::string error;

  Keyring() {
    const fs::path home = root / "home", run = root / "run";
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    if (!bus.start(run)) {
      error = "dbus-daemon did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    secrets = std::make_unique<qv::testing::SecretService>();
    error = secrets->error();
    if (error.empty() && kc::add_password(kService, kAccount, kToken) != kc::Status::Ok) error = "the item was not stored";
  }
  static Keyring& shared() {
    static Keyring* k = new Keyring();  // ends with the process
    return *k;
  }
};

const SecretSchema* generic_schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

void BM_TokenRead(benchmark::State& state) {
  if (auto& k = Keyring::shared(); !k.error.empty()) return state.SkipWithError(k.error.c_str());
  for (auto _ : state) {
    auto token = kc::get_password(kService, kAccount);
    if (!token || *token != kToken) return state.SkipWithError("the token was not read");
  }
}
BENCHMARK(BM_TokenRead)->Unit(benchmark::kMillisecond);

// The anchor: libsecret's own lookup (a search, then the secret).
void BM_LibsecretLookup(benchmark::State& state) {
  if (auto& k = Keyring::shared(); !k.error.empty()) return state.SkipWithError(k.error.c_str());
  for (auto _ : state) {
    SecretValue* value = secret_password_lookup_binary_sync(generic_schema(), nullptr, nullptr, "service", kService,
                                                            "account", kAccount, nullptr);
    if (value == nullptr) return state.SkipWithError("the lookup found nothing");
    secret_value_unref(value);
  }
}
BENCHMARK(BM_LibsecretLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
