#pragma once
// Control of the in-memory keychain that tests link against. Items are byte
// strings (they need not be UTF-8). A test can make any operation fail with
// a chosen status, and run code just before an operation (to interleave).

#include "platform/keychain.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::keychain::fake {

enum class Op { Get, Add, Update, Delete };

// any thread. Empties the store, clears failures, hooks and the call log.
void reset();

// any thread. Puts an item in place directly, bypassing every failure.
void put_item(std::string_view service, std::string_view account, std::string data);
// any thread. An item's data as stored, or nullopt.
std::optional<std::string> item(std::string_view service, std::string_view account);
// any thread. How many items the store holds.
std::size_t item_count();

// any thread. From now on `op` answers `status` without touching the store
// (nullopt: behave normally again). `times` < 0: until cleared.
void fail(Op op, std::optional<Status> status, int times = -1);

// any thread. Runs before every `op` (outside the store's lock), or stops.
void on_call(Op op, std::function<void()> hook);

// any thread. The operations asked for so far, in order.
std::vector<Op> calls();

}  // namespace platform::keychain::fake
