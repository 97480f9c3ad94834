/*
 * Keeps password items in a map keyed by (service, account) inside one lazily built Store, shared
 * by the keychain functions and the fake controls. Each operation first goes through enter, which
 * logs it, runs any hook the test set, then consumes a scripted failure. Only when no failure
 * applies does the operation touch the items.
 */
#include "platform/fake/keychain_fake.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace platform::keychain {

namespace {

struct Failure {
  Status status;
  int times;  // < 0: until cleared
};

struct Store {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::map<fake::Op, Failure> failures;
  std::map<fake::Op, std::function<void()>> hooks;
  std::vector<fake::Op> calls;
};

Store& store() {
  static Store s;
  return s;
}

// Logs the call, runs its hook, and returns the scripted failure if any.
std::optional<Status> enter(fake::Op op) {
  Store& s = store();
  std::function<void()> hook;
  {
    std::lock_guard lock(s.mu);
    s.calls.push_back(op);
    // The hook is copied out so that it runs after the lock is released; a hook may therefore call
    // keychain functions itself without deadlocking.
    if (auto it = s.hooks.find(op); it != s.hooks.end()) hook = it->second;
  }
  if (hook) hook();
  std::lock_guard lock(s.mu);
  auto it = s.failures.find(op);
  if (it == s.failures.end()) return std::nullopt;
  Status status = it->second.status;
  // A positive count is decremented, and the failure is removed when it reaches zero: with times
  // 2, two calls fail and the third behaves normally. Negative counts are never changed.
  if (it->second.times > 0 && --it->second.times == 0) s.failures.erase(it);
  return status;
}

std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

std::expected<std::string, Status> get_password(std::string_view service, std::string_view account) {
  // A scripted Ok cannot stand in for a found password, so get maps it to Failed; the other
  // operations return Ok as is, without touching the store.
  if (auto f = enter(fake::Op::Get)) return std::unexpected(*f == Status::Ok ? Status::Failed : *f);
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(key(service, account));
  if (it == s.items.end()) return std::unexpected(Status::NotFound);
  return it->second;
}

Status add_password(std::string_view service, std::string_view account, std::string_view data) {
  if (auto f = enter(fake::Op::Add)) return *f;
  Store& s = store();
  std::lock_guard lock(s.mu);
  // try_emplace keeps an existing item, so adding twice reports Duplicate and keeps the first
  // data.
  auto [it, inserted] = s.items.try_emplace(key(service, account), std::string(data));
  return inserted ? Status::Ok : Status::Duplicate;
}

Status update_password(std::string_view service, std::string_view account, std::string_view data) {
  if (auto f = enter(fake::Op::Update)) return *f;
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(key(service, account));
  if (it == s.items.end()) return Status::NotFound;
  it->second = std::string(data);
  return Status::Ok;
}

Status delete_password(std::string_view service, std::string_view account) {
  if (auto f = enter(fake::Op::Delete)) return *f;
  Store& s = store();
  std::lock_guard lock(s.mu);
  // erase returns how many items were removed, 0 or 1, and that picks the status.
  return s.items.erase(key(service, account)) ? Status::Ok : Status::NotFound;
}

namespace fake {

void reset() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.items.clear();
  s.failures.clear();
  s.hooks.clear();
  s.calls.clear();
}

void put_item(std::string_view service, std::string_view account, std::string data) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.items[key(service, account)] = std::move(data);
}

std::optional<std::string> item(std::string_view service, std::string_view account) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(key(service, account));
  if (it == s.items.end()) return std::nullopt;
  return it->second;
}

std::size_t item_count() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  return s.items.size();
}

void fail(Op op, std::optional<Status> status, int times) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  // A times of 0 clears the failure, just as nullopt does.
  if (!status || times == 0)
    s.failures.erase(op);
  else
    s.failures[op] = Failure{*status, times};
}

void on_call(Op op, std::function<void()> hook) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  // An empty function clears the hook.
  if (hook)
    s.hooks[op] = std::move(hook);
  else
    s.hooks.erase(op);
}

std::vector<Op> calls() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  return s.calls;
}

}  // namespace fake

}  // namespace platform::keychain
