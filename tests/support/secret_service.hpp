#pragma once
// A Secret Service of the test's own: gnome-keyring-daemon (secrets only)
// on the current session bus, its login keyring created unlocked so that
// nothing ever prompts; and, for tests that need one, a session bus that
// activates nothing, so only what the test starts is on it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qv::testing {

// Whether `name` has an owner on the session bus of DBUS_SESSION_BUS_ADDRESS.
bool name_on_bus(const std::string& name);

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Listens on `dir`/bus; false when the daemon did not start.
  bool start(const std::filesystem::path& dir);
  void stop();
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class SecretService {
 public:
  // Uses HOME and XDG_DATA_HOME of this process for its keyring files.
  SecretService();
  ~SecretService() { stop(); }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // Empty when the service is on the bus; else what failed.
  const std::string& error() const { return error_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::string error_;
};

// A keyring in a world of its own: HOME, XDG folders, a runtime folder and
// a session bus made for it and exported into this process's environment
// (not put back: for a test suite or a benchmark that owns the process),
// with a SecretService on that bus.
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();  // ends the service and the bus, removes the folders
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty when the service is on the bus; else what failed.
  const std::string& error() const { return error_; }
  // Ends the daemon and starts a new one on the same bus and keyring files
  // (it gets another name on the bus); false when it does not come up.
  bool restart();
  // Ends the daemon; the bus stays.
  void stop_service();

 private:
  std::filesystem::path root_;
  PrivateBus bus_;
  std::unique_ptr<SecretService> service_;
  std::string error_;
};

}  // namespace qv::testing
