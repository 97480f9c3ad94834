// The libsecret backend against a real Secret Service: gnome-keyring on a
// D-Bus session bus of its own, with its own HOME and XDG folders, started
// and stopped here. Also: no bus at all, and a bus with no Secret Service.

#include "platform/keychain.hpp"
#include "src/auth.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using namespace std::chrono_literals;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/qv-keyring-XXXXXX";
  return ::mkdtemp(tmpl);
}

// In a test's child process: `bus`, on which nothing runs yet, becomes the
// session bus (and a new folder HOME); the child exits with 9 when it does
// not start.
void use_empty_bus(qv::testing::PrivateBus& bus) {
  const std::string dir = temp_dir();
  if (!bus.start(dir)) std::_Exit(9);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
}

}  // namespace

class GnomeKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qv::testing::have_program("gnome-keyring-daemon")) return;
    keyring_ = new qv::testing::PrivateKeyring;
    ASSERT_EQ(keyring_->error(), "");
  }
  static void TearDownTestSuite() {
    secret_service_disconnect();
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    if (!qv::testing::have_program("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    ASSERT_NE(keyring_, nullptr);
  }

  static qv::testing::PrivateKeyring* keyring_;
};
qv::testing::PrivateKeyring* GnomeKeyring::keyring_ = nullptr;

TEST_F(GnomeKeyring, GenericPasswordLifecycle) {
  EXPECT_EQ(kc::get_password("qv.test", "a").error(), kc::Status::NotFound);
  EXPECT_EQ(kc::update_password("qv.test", "a", "x"), kc::Status::NotFound);
  EXPECT_EQ(kc::delete_password("qv.test", "a"), kc::Status::NotFound);

  const std::string bytes("\xFF\xFE\x00 not text \n", 15);
  EXPECT_EQ(kc::add_password("qv.test", "a", bytes), kc::Status::Ok);
  EXPECT_EQ(kc::get_password("qv.test", "a").value(), bytes);
  EXPECT_EQ(kc::add_password("qv.test", "a", "again"), kc::Status::Duplicate);
  EXPECT_EQ(kc::add_password("qv.test", "b", "other account"), kc::Status::Ok);
  EXPECT_EQ(kc::add_password("qv.other", "a", "other service"), kc::Status::Ok);

  EXPECT_EQ(kc::update_password("qv.test", "a", "  replaced  "), kc::Status::Ok);
  EXPECT_EQ(kc::get_password("qv.test", "a").value(), "  replaced  ");
  EXPECT_EQ(kc::get_password("qv.test", "b").value(), "other account");
  EXPECT_EQ(kc::get_password("qv.other", "a").value(), "other service");

  EXPECT_EQ(kc::delete_password("qv.test", "a"), kc::Status::Ok);
  EXPECT_EQ(kc::get_password("qv.test", "a").error(), kc::Status::NotFound);
  EXPECT_EQ(kc::get_password("qv.test", "b").value(), "other account");
}

TEST_F(GnomeKeyring, OneItemThatOtherToolsSee) {
  ASSERT_TRUE(auth::save_token("eyJhbGciOi.payload.sig").has_value());
  ASSERT_TRUE(auth::save_token("eyJhbGciOi.second.sig").has_value());
  // secret-tool reads the same generic-schema item: one item, the new data.
  FILE* p = ::popen("secret-tool search --all service com.quorvelin.desktop account jwt_token 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_NE(out.find("secret = eyJhbGciOi.second.sig"), std::string::npos) << out;
  EXPECT_EQ(out.find("payload"), std::string::npos) << out;
  size_t items = 0;
  for (size_t at = out.find("secret = "); at != std::string::npos; at = out.find("secret = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << out;
}

TEST_F(GnomeKeyring, TokenStoreOnTheRealKeychain) {
  auth::delete_token();
  EXPECT_EQ(auth::get_auth_token().value(), std::nullopt);
  ASSERT_TRUE(auth::save_auth_token(" token with spaces ").has_value());
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>(" token with spaces "));
  EXPECT_TRUE(auth::has_auth_marker());
  ASSERT_TRUE(auth::logout().has_value());
  EXPECT_EQ(auth::get_auth_token().value(), std::nullopt);
  EXPECT_FALSE(auth::has_auth_marker());

  ASSERT_EQ(kc::add_password("com.quorvelin.desktop", "jwt_token", "\xC3\x28"), kc::Status::Ok);
  EXPECT_EQ(auth::get_auth_token().error(), "Token in Keychain is not valid UTF-8");
  auth::delete_token();
}

// A read asks at once for the item the last read found, beside its search:
// that answer counts only when the search names the same item first. Each
// row changes the keychain between two reads the way another program could.
TEST_F(GnomeKeyring, AReadTakesTheItemItsSearchFindsNotTheOneFoundLastTime) {
  // The item with the attributes of the given account gets other ones.
  auto move_to_account = [](const char* from, const char* to) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("qv.guess"));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(from));
    GList* items = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_NONE, nullptr, &error);
    g_hash_table_unref(attrs);
    ASSERT_EQ(g_list_length(items), 1u);
    auto* item = SECRET_ITEM(items->data);
    GHashTable* moved = secret_item_get_attributes(item);
    g_hash_table_replace(moved, g_strdup("account"), g_strdup(to));
    EXPECT_TRUE(secret_item_set_attributes_sync(item, nullptr, moved, nullptr, &error));
    g_hash_table_unref(moved);
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
  };
  // Steps in order: each starts from where the one before left the keychain.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> read;  // nullopt: no item
  };
  const std::vector<Step> steps = {
      {"unchanged", [] {}, "first"},
      {"its secret replaced", [] { ASSERT_EQ(kc::update_password("qv.guess", "a", "second"), kc::Status::Ok); },
       "second"},
      {"deleted and stored again",
       [] {
         ASSERT_EQ(kc::delete_password("qv.guess", "a"), kc::Status::Ok);
         ASSERT_EQ(kc::add_password("qv.guess", "a", "third"), kc::Status::Ok);
       },
       "third"},
      {"moved to another account, another item stored",
       [&] {
         move_to_account("a", "b");
         ASSERT_EQ(kc::add_password("qv.guess", "a", "fourth"), kc::Status::Ok);
       },
       "fourth"},
      {"deleted", [] { ASSERT_EQ(kc::delete_password("qv.guess", "a"), kc::Status::Ok); }, std::nullopt},
      {"stored after none was found", [] { ASSERT_EQ(kc::add_password("qv.guess", "a", "fifth"), kc::Status::Ok); },
       "fifth"},
  };
  ASSERT_EQ(kc::add_password("qv.guess", "a", "first"), kc::Status::Ok);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    (void)kc::get_password("qv.guess", "a");  // what it finds is what the next read guesses
    step.change();
    auto read = kc::get_password("qv.guess", "a");
    if (step.read)
      EXPECT_EQ(read.value_or("failed"), *step.read);
    else
      EXPECT_EQ(read.error(), kc::Status::NotFound);
  }
  // The moved item is still there, under its new account.
  EXPECT_EQ(kc::get_password("qv.guess", "b").value_or("failed"), "third");
  EXPECT_EQ(kc::delete_password("qv.guess", "a"), kc::Status::Ok);
  EXPECT_EQ(kc::delete_password("qv.guess", "b"), kc::Status::Ok);
}

// The daemon restarts under a running application (an update, a crash, a
// session that restarts it): the very next call reaches the new one, and
// the item it keeps on disk is there.
TEST_F(GnomeKeyring, TheNextCallAfterTheServiceRestartsWorks) {
  ASSERT_EQ(kc::add_password("qv.restart", "a", "before"), kc::Status::Ok);
  ASSERT_EQ(kc::get_password("qv.restart", "a").value(), "before");
  struct Step {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Step> steps = {
      {"read", [] { EXPECT_EQ(kc::get_password("qv.restart", "a").value_or("failed"), "before"); }},
      {"replace",
       [] {
         EXPECT_EQ(kc::update_password("qv.restart", "a", "after"), kc::Status::Ok);
         EXPECT_EQ(kc::get_password("qv.restart", "a").value_or("failed"), "after");
       }},
      {"add", [] { EXPECT_EQ(kc::add_password("qv.restart", "b", "new"), kc::Status::Ok); }},
      {"delete", [] { EXPECT_EQ(kc::delete_password("qv.restart", "b"), kc::Status::Ok); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(keyring_->restart()) << keyring_->error();
    step.call();
  }
  // While it is away every call fails at once; once back, calls work again.
  keyring_->stop_service();
  EXPECT_EQ(kc::get_password("qv.restart", "a").error(), kc::Status::Failed);
  ASSERT_TRUE(keyring_->restart()) << keyring_->error();
  EXPECT_EQ(kc::get_password("qv.restart", "a").value_or("failed"), "after");
  EXPECT_EQ(kc::delete_password("qv.restart", "a"), kc::Status::Ok);
}

// Locking happens in a child process with a keyring of its own (the
// fixture starts one there too), so the other tests keep theirs unlocked.
TEST_F(GnomeKeyring, LockedKeychainReadsAsNoTokenAndRefusesSaves) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lock_and_check = []() -> int {
    if (!auth::save_token("before-lock")) return 10;
    // Read once unlocked: the read after the lock asks for this item beside
    // its search, and must neither take its answer nor unlock it.
    if (kc::get_password("com.quorvelin.desktop", "jwt_token").value_or("") != "before-lock") return 16;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return 11;
    SecretCollection* login =
        secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    if (login == nullptr) return 11;
    GList* objects = g_list_append(nullptr, login);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (!secret_collection_get_locked(login)) return 12;
    if (kc::get_password("com.quorvelin.desktop", "jwt_token").error() != kc::Status::Failed) return 13;
    {
      // A proxy of its own reads the collection's state afresh.
      SecretCollection* again =
          secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
      if (again == nullptr || !secret_collection_get_locked(again)) return 17;
      g_object_unref(again);
    }
    auto token = auth::get_token();
    if (!token || token->has_value()) return 14;
    auto saved = auth::save_auth_token("after-lock");
    if (saved || saved.error() != "Failed to save token to macOS Keychain") return 15;
    return 0;
  };
  EXPECT_EXIT(
      {
        int code = lock_and_check();
        TearDownTestSuite();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without any session bus the backend fails at once, and starts no bus.
TEST(NoSecretService, NoSessionBus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string run = temp_dir();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("HOME", run.c_str(), 1);
        if (kc::get_password("s", "a").error() != kc::Status::Failed) std::_Exit(10);
        if (kc::add_password("s", "a", "v") != kc::Status::Failed) std::_Exit(11);
        if (kc::delete_password("s", "a") != kc::Status::Failed) std::_Exit(12);
        if (auth::save_auth_token("t").error() != "Failed to save token to macOS Keychain") std::_Exit(13);
        if (auth::get_auth_token().value() != std::nullopt) std::_Exit(14);
        if (auth::has_auth_marker()) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A bus on which nothing owns org.freedesktop.secrets (and nothing can be
// activated): every call fails cleanly.
TEST(NoSecretService, BusWithoutTheService) {
  if (!qv::testing::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qv::testing::PrivateBus bus;
        use_empty_bus(bus);
        int code = 0;
        if (kc::get_password("s", "a").error() != kc::Status::Failed) code = 10;
        else if (kc::add_password("s", "a", "v") != kc::Status::Failed) code = 11;
        else if (auth::save_auth_token("t").error() != "Failed to save token to macOS Keychain") code = 12;
        else if (auth::get_auth_token().value() != std::nullopt) code = 13;
        bus.stop();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Secret Service that takes the name and never answers: each call is given
// up at its 5 s deadline, long before the bus's own timeout (one call after
// another, so the deadline of the first does not stand in for the second's),
// and reads as a failure.
TEST(NoSecretService, AServiceThatNeverAnswersIsGivenUpAtTheDeadline) {
  if (!qv::testing::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qv::testing::PrivateBus bus;
        use_empty_bus(bus);
        GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (silent == nullptr) std::_Exit(8);
        // Every call that reaches it is dropped unanswered.
        g_dbus_connection_add_filter(
            silent,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
              if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(message);
                return nullptr;
              }
              return message;
            },
            nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        if (owned == nullptr) std::_Exit(7);
        g_variant_unref(owned);
        // Without the deadline each call would wait for the bus's own 25 s.
        ::alarm(40);
        int code = 0;
        if (kc::get_password("s", "a").error() != kc::Status::Failed) code = 10;
        else if (auth::get_auth_token().value() != std::nullopt) code = 11;
        g_object_unref(silent);
        bus.stop();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}
