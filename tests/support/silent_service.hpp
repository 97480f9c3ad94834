#pragma once
// A service on loopback that takes every connection and never answers: the
// stalled service of tests and benchmarks. Closing it resets every
// connection it took.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class SilentService {
 public:
  SilentService();  // listens on 127.0.0.1, on a port the system picks
  ~SilentService();
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  // Waits (up to 20 s) until `n` connections have been taken.
  bool wait_for_connections(std::size_t n);
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> taken_;
};

}  // namespace qv::testing
