// The Keychain on the freedesktop Secret Service (gnome-keyring, KeePassXC,
// ...) through libsecret: one item per service and account under the
// generic schema that `secret-tool` also uses, the data stored as bytes.
//
// Every call is bounded: without a session bus nothing is attempted (GLib
// would otherwise start a bus of its own that outlives us), and a service
// that does not answer, or wants to prompt, is cancelled at a deadline.
// Reads never unlock a locked item: a locked keychain reads as no item.

#include "platform/keychain.hpp"

// The D-Bus path calls (one search, one read, no proxy per item) are in
// the part of the API libsecret marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// Errors that say the service's peer is gone: the connection closed, the
// bus lost the name's owner (libsecret keeps its proxy bound to the unique
// name of the daemon it met: a restarted daemon is another name), or the
// peer left with a call unanswered.
bool peer_gone(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_DISCONNECTED:
      return true;
    default:
      return false;
  }
}

// Cancels the call in progress (calls are serial) once its deadline has
// passed. One thread for the process: starting and joining a thread for
// each call cost up to milliseconds of the token read on a busy machine.
class Watchdog {
 public:
  // Never destroyed: its thread runs until the process ends.
  static Watchdog& instance() {
    static auto* w = new Watchdog;
    return *w;
  }
  void arm(GCancellable* cancel) {
    {
      std::lock_guard lock(mu_);
      cancel_ = G_CANCELLABLE(g_object_ref(cancel));
      deadline_ = std::chrono::steady_clock::now() + kDeadline;
    }
    cv_.notify_one();
  }
  // The call ended: nothing of it is cancelled any more.
  void disarm() {
    std::lock_guard lock(mu_);
    if (cancel_ != nullptr) g_object_unref(cancel_);
    cancel_ = nullptr;
  }

 private:
  Watchdog() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cancel_ == nullptr) {
        cv_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        cancel_ = nullptr;
      } else {
        cv_.wait_until(lock, deadline_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  GCancellable* cancel_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

// Runs `body(service, cancellable, &error)`, cancelled at the deadline;
// returns Failed when there is no bus to talk to. When the service's peer
// has gone, libsecret's cached service is dropped and the body runs once
// more on a fresh one, so a restarted daemon costs no call.
template <class Body>
Status bounded(Body body) {
  if (!session_bus_configured()) return Status::Failed;
  std::lock_guard serial(call_mutex());
  GCancellable* cancel = g_cancellable_new();
  Watchdog& watchdog = Watchdog::instance();
  watchdog.arm(cancel);

  Status status = Status::Failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    GError* error = nullptr;
    bool gone = false;
    status = Status::Failed;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (bus != nullptr) {
      // The shared connection would end the whole process when the bus goes
      // away; a keychain must not do that.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      if (g_dbus_connection_is_closed(bus)) {
        gone = true;
      } else if (SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error)) {
        status = body(service, cancel, &error);
        g_object_unref(service);
      }
      g_object_unref(bus);
    }
    if (error != nullptr) {
      gone = gone || peer_gone(error);
      g_error_free(error);
    }
    if (!gone) break;
    secret_service_disconnect();
    if (g_cancellable_is_cancelled(cancel)) break;
  }

  watchdog.disarm();
  g_object_unref(cancel);
  return status;
}

// The paths of the matching items, unlocked and locked, without unlocking
// any and without a proxy for each (one round trip). Caller frees both.
bool search_paths(SecretService* service, std::string_view service_name, std::string_view account,
                  GCancellable* cancel, gchar*** unlocked, gchar*** locked, GError** error) {
  Attributes attrs(service_name, account);
  return secret_service_search_for_dbus_paths_sync(service, schema(), attrs.table, cancel, unlocked, locked, error);
}

SecretValue* make_value(std::string_view data) {
  return secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
}

bool any(gchar** paths) { return paths != nullptr && paths[0] != nullptr; }

// Where the last read found the item of a service and account: the read
// asks for that item's secret in the same round trip as the search, and
// keeps the answer only when the search names that item first. A path
// names an item, it holds nothing of its secret.
struct LastFound {
  std::string service, account, path;
};
LastFound& last_found() {  // under call_mutex
  static LastFound l;
  return l;
}

// The search and, when a path is guessed, that item's secret, both sent
// before either answer is awaited: one round trip to the service where a
// search and then a read take two. Each call finishes on a context of this
// thread's own, which runs until both have answered (or been cancelled at
// the deadline).
struct PipelinedRead {
  int pending = 0;
  bool searched = false;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* search_error = nullptr;
  SecretValue* guessed = nullptr;  // the guessed item's secret, when it was read

  ~PipelinedRead() {
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (search_error != nullptr) g_error_free(search_error);
    if (guessed != nullptr) secret_value_unref(guessed);
  }

  void run(SecretService* service, std::string_view service_name, std::string_view account, const std::string& guess,
           GCancellable* cancel) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      Attributes attrs(service_name, account);
      ++pending;
      secret_service_search_for_dbus_paths(service, schema(), attrs.table, cancel, on_searched, this);
    }
    if (!guess.empty()) {
      ++pending;
      secret_service_get_secret_for_dbus_path(service, guess.c_str(), cancel, on_read, this);
    }
    while (pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PipelinedRead*>(data);
    self->searched = secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result, &self->unlocked,
                                                                 &self->locked, &self->search_error);
    --self->pending;
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PipelinedRead*>(data);
    // A guess that missed (the item gone, locked, another one first) only
    // costs its answer: its error says nothing about the read.
    GError* error = nullptr;
    self->guessed = secret_service_get_secret_for_dbus_path_finish(SECRET_SERVICE(source), result, &error);
    if (error != nullptr) g_error_free(error);
    --self->pending;
  }
};

}  // namespace

std::expected<std::string, Status> get_password(std::string_view service, std::string_view account) {
  std::string data;
  // The secret of the first unlocked item the search finds; a locked item
  // is not read (that would unlock it, which may prompt).
  Status status = bounded([&](SecretService* secrets, GCancellable* cancel, GError** error) {
    LastFound& last = last_found();
    const std::string guess = last.service == service && last.account == account ? last.path : std::string();
    PipelinedRead read;
    read.run(secrets, service, account, guess, cancel);
    // Learnt again from this search: an item not found, or locked, is not
    // guessed at the next read.
    last = LastFound{std::string(service), std::string(account), std::string()};
    if (!read.searched) {
      *error = std::exchange(read.search_error, nullptr);
      return Status::Failed;
    }
    if (!any(read.unlocked)) return any(read.locked) ? Status::Failed : Status::NotFound;

    const char* first = read.unlocked[0];
    SecretValue* value = nullptr;
    if (read.guessed != nullptr && guess == first) {
      value = std::exchange(read.guessed, nullptr);
    } else {
      value = secret_service_get_secret_for_dbus_path_sync(secrets, first, cancel, error);
    }
    if (value == nullptr) return Status::Failed;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    data.assign(bytes, length);
    secret_value_unref(value);
    last.path = first;
    return Status::Ok;
  });
  if (status != Status::Ok) return std::unexpected(status);
  return data;
}

Status add_password(std::string_view service, std::string_view account, std::string_view data) {
  return bounded([&](SecretService* secrets, GCancellable* cancel, GError** error) {
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = search_paths(secrets, service, account, cancel, &unlocked, &locked, error);
    const bool exists = any(unlocked) || any(locked);
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (!searched) return Status::Failed;
    if (exists) return Status::Duplicate;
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
  return bounded([&](SecretService* secrets, GCancellable* cancel, GError** error) {
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    Status s = Status::Failed;
    if (search_paths(secrets, service, account, cancel, &unlocked, &locked, error)) {
      if (any(unlocked)) {
        if (SecretItem* item = secret_item_new_for_dbus_path_sync(secrets, unlocked[0], SECRET_ITEM_NONE, cancel, error)) {
          SecretValue* value = make_value(data);
          if (secret_item_set_secret_sync(item, value, cancel, error)) s = Status::Ok;
          secret_value_unref(value);
          g_object_unref(item);
        }
      } else if (!any(locked)) {
        s = Status::NotFound;
      }
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    return s;
  });
}

Status delete_password(std::string_view service, std::string_view account) {
  return bounded([&](SecretService* secrets, GCancellable* cancel, GError** error) {
    Attributes attrs(service, account);
    gboolean removed = secret_service_clear_sync(secrets, schema(), attrs.table, cancel, error);
    if (*error != nullptr) return Status::Failed;
    return removed ? Status::Ok : Status::NotFound;
  });
}

}  // namespace platform::keychain
