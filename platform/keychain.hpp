#pragma once
// Generic passwords by service and account, as the Keychain offers them.
// The data is bytes, stored and returned unchanged. Backends: libsecret on
// the Secret Service (Linux), in memory (tests). No call blocks for long: a
// keychain that is absent, locked or does not answer is a failure.

#include <expected>
#include <string>
#include <string_view>

namespace platform::keychain {

enum class Status {
  Ok,
  NotFound,   // no item for this service and account
  Duplicate,  // add: the item exists already
  Failed,     // anything else: no keychain, locked, refused, timed out
};

// any thread. The item's data, or why there is none (never Ok or Duplicate).
std::expected<std::string, Status> get_password(std::string_view service, std::string_view account);

// any thread. Creates the item; Duplicate when it exists already.
Status add_password(std::string_view service, std::string_view account, std::string_view data);

// any thread. Replaces the data of an existing item; NotFound when absent.
Status update_password(std::string_view service, std::string_view account, std::string_view data);

// any thread. Removes the item; NotFound when absent.
Status delete_password(std::string_view service, std::string_view account);

}  // namespace platform::keychain
