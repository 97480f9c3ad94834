#pragma once
// The async runtime: a pool of worker threads running tasks. Each worker knows
// its runtime, so code can ask whether it runs inside one (`Runtime::current`).
// One-shot channels are std::promise / std::future: a promise destroyed before
// it is fulfilled reads, on the future's side, as a closed channel.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace fw {

class Runtime {
 public:
  // Starts `threads` workers named `name` (at most 15 bytes are kept).
  explicit Runtime(std::size_t threads = 0, std::string name = "async-worker");
  ~Runtime();  // waits for queued tasks to finish, then joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // any thread. Queues a task; false once the runtime is shutting down.
  bool spawn(std::function<void()> task);

  // any thread. The runtime whose worker the calling thread is, or null.
  static Runtime* current();

  // any thread. Stops accepting tasks, finishes the queued ones, joins.
  // Requests the stop token's stop first.
  void shutdown();

  // any thread. Requested when the runtime shuts down, that is when its
  // application ends: the application's background threads end on it (a
  // std::stop_callback wakes one that waits on something else).
  std::stop_token stop_token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-shot channel's receiving end: waits for the value; nullopt when the
// sender was dropped without sending (the channel is closed).
template <class T>
std::optional<T> receive(std::future<T>& future) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace fw
