#include "framework/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace fw {

namespace {
thread_local Runtime* tls_current = nullptr;
}

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::mutex mu;
  std::atomic<bool> accepting{true};
  std::stop_source stop;
};

Runtime::Runtime(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  if (name.size() > 15) name.resize(15);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->workers.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      tls_current = this;
      for (;;) {
        try {
          impl_->io.run();
          break;
        } catch (...) {
          // A task that throws must not take the worker down with it.
        }
      }
      tls_current = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  if (!impl_->accepting.load()) return false;
  asio::post(impl_->io, std::move(task));
  return true;
}

Runtime* Runtime::current() { return tls_current; }

std::stop_token Runtime::stop_token() const { return impl_->stop.get_token(); }

void Runtime::shutdown() {
  // The stop callbacks run here, on this thread, before the workers are
  // joined and outside the lock (a callback may end a thread that shuts
  // this runtime down too).
  impl_->stop.request_stop();
  std::lock_guard lock(impl_->mu);
  if (impl_->workers.empty()) return;
  impl_->accepting.store(false);
  impl_->guard.reset();
  const auto self = std::this_thread::get_id();
  for (auto& w : impl_->workers) {
    if (w.get_id() == self)
      w.detach();  // shut down from one of our own tasks: the worker ends by itself
    else
      w.join();
  }
  impl_->workers.clear();
}

}  // namespace fw
