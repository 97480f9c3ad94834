// The Keychain on the freedesktop Secret Service (gnome-keyring, KeePassXC,
// ...) through libsecret: one item per service and account under the
// generic schema that `secret-tool` also uses, the data stored as bytes.
//
// Every call is bounded: without a session bus nothing is attempted (GLib
// would otherwise start a bus of its own that outlives us), and a service
// that does not answer, or wants to prompt, is cancelled at a deadline.
// Reads never unlock a locked item: a locked keychain reads as no item.

#include "platform/keychain.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace platform::keychain {

namespace {

constexpr auto kDeadline = std::chrono::seconds(5);

const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Where GLib would find the session bus, without letting it autolaunch one.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One keychain call at a time: libsecret's shared service proxy is set up
// lazily, and the calls are rare.
std::mutex& call_mutex() {
  static std::mutex mu;
  return mu;
}

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Runs `body(cancellable, &error)` with a watchdog that cancels it at the
// deadline; returns Failed when there is no bus to talk to.
template <class Body>
Status bounded(Body body) {
  if (!session_bus_configured()) return Status::Failed;
  std::lock_guard serial(call_mutex());
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kDeadline, [&] { return done; })) g_cancellable_cancel(cancel);
  });

  GError* error = nullptr;
  Status status = Status::Failed;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
  if (bus != nullptr) {
    // The shared connection would end the whole process when the bus goes
    // away; a keychain must not do that.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (g_dbus_connection_is_closed(bus)) {
      secret_service_disconnect();
    } else {
      status = body(cancel, &error);
    }
    g_object_unref(bus);
  }
  if (error != nullptr) {
    // A service proxy on a connection that has gone is dropped, so the next
    // call connects afresh.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) secret_service_disconnect();
    g_error_free(error);
  }

  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  g_object_unref(cancel);
  return status;
}

// The matching items, without unlocking any. Caller frees the list.
GList* find_items(std::string_view service, std::string_view account, bool load_secrets, GCancellable* cancel,
                  GError** error) {
  Attributes attrs(service, account);
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  return secret_service_search_sync(nullptr, schema(), attrs.table, static_cast<SecretSearchFlags>(flags), cancel,
                                    error);
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

SecretValue* make_value(std::string_view data) {
  return secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
}

}  // namespace

std::expected<std::string, Status> get_password(std::string_view service, std::string_view account) {
  std::string data;
  Status status = bounded([&](GCancellable* cancel, GError** error) {
    GList* items = find_items(service, account, true, cancel, error);
    if (*error != nullptr) return Status::Failed;
    if (items == nullptr) return Status::NotFound;
    Status s = Status::Failed;  // a locked item has no secret loaded
    for (GList* l = items; l != nullptr; l = l->next) {
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      data.assign(bytes, length);
      secret_value_unref(value);
      s = Status::Ok;
      break;
    }
    free_items(items);
    return s;
  });
  if (status != Status::Ok) return std::unexpected(status);
  return data;
}

Status add_password(std::string_view service, std::string_view account, std::string_view data) {
  return bounded([&](GCancellable* cancel, GError** error) {
    GList* items = find_items(service, account, false, cancel, error);
    if (*error != nullptr) return Status::Failed;
    if (items != nullptr) {
      free_items(items);
      return Status::Duplicate;
    }
    const std::string s(service), a(account);
    const std::string label = s + " (" + a + ")";
    SecretValue* value = make_value(data);
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        cancel, error, "service", s.c_str(), "account", a.c_str(),
                                                        nullptr);
    secret_value_unref(value);
    return stored ? Status::Ok : Status::Failed;
  });
}

Status update_password(std::string_view service, std::string_view account, std::string_view data) {
  return bounded([&](GCancellable* cancel, GError** error) {
    GList* items = find_items(service, account, false, cancel, error);
    if (*error != nullptr) return Status::Failed;
    if (items == nullptr) return Status::NotFound;
    SecretValue* value = make_value(data);
    gboolean set = secret_item_set_secret_sync(SECRET_ITEM(items->data), value, cancel, error);
    secret_value_unref(value);
    free_items(items);
    return set ? Status::Ok : Status::Failed;
  });
}

Status delete_password(std::string_view service, std::string_view account) {
  return bounded([&](GCancellable* cancel, GError** error) {
    const std::string s(service), a(account);
    gboolean removed =
        secret_password_clear_sync(schema(), cancel, error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (*error != nullptr) return Status::Failed;
    return removed ? Status::Ok : Status::NotFound;
  });
}

}  // namespace platform::keychain
