// The sign-in token's read before every upload, through the Linux backend
// on a real Secret Service (gnome-keyring on a D-Bus session bus of the
// bench's own, with its own HOME), beside the anchor: one libsecret lookup
// of the same item on the same keyring.
#include "platform/keychain.hpp"
#include "tests/support/secret_service.hpp"

#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <cstdio>

namespace {

namespace kc = platform::keychain;

constexpr const char* kService = "com.quorvelin.desktop";
constexpr const char* kAccount = "jwt_token";
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2lnbmF0dXJlLW9mLWEtdG9rZW4";

// The keyring with the item, started once for every benchmark of the run.
qv::testing::PrivateKeyring& keyring() {
  static auto* k = [] {
    auto* made = new qv::testing::PrivateKeyring();  // ends with the process
    if (made->error().empty() && kc::add_password(kService, kAccount, kToken) != kc::Status::Ok)
      std::fprintf(stderr, "the item was not stored\n");
    return made;
  }();
  return *k;
}

void BM_TokenRead(benchmark::State& state) {
  if (auto& k = keyring(); !k.error().empty()) return state.SkipWithError(k.error().c_str());
  for (auto _ : state) {
    auto token = kc::get_password(kService, kAccount);
    if (!token || *token != kToken) {
      state.SkipWithError("the token was not read");
      break;
    }
  }
}
BENCHMARK(BM_TokenRead)->Unit(benchmark::kMillisecond);

// The anchor: libsecret's own lookup (a search, then the secret).
void BM_LibsecretLookup(benchmark::State& state) {
  if (auto& k = keyring(); !k.error().empty()) return state.SkipWithError(k.error().c_str());
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("org.freedesktop.Secret.Generic"));
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(kAccount));
  for (auto _ : state) {
    SecretValue* value = secret_password_lookupv_binary_sync(nullptr, attributes, nullptr, nullptr);
    if (value == nullptr) {
      state.SkipWithError("the lookup found nothing");
      break;
    }
    secret_value_unref(value);
  }
  g_hash_table_unref(attributes);
}
BENCHMARK(BM_LibsecretLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
