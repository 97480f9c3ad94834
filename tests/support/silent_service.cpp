/*
 * Accepts loopback connections on a background thread and holds them unanswered. Each accepted
 * descriptor is stored in taken_ under m_ and wakes wait_for_connections(). close() stops and
 * joins the thread, resets every held connection, and closes the listener.
 */
#include "tests/support/silent_service.hpp"
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qv::testing {

SilentService::SilentService() {
  const auto listener = listen_on_loopback(256);
  fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll timeout bounds how long close() waits for the thread to see stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(m_);
      taken_.push_back(c);
      cv_.notify_all();
    }
  });
}

SilentService::~SilentService() { close(); }

std::string SilentService::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool SilentService::wait_for_connections(std::size_t n) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, std::chrono::seconds(20), [&] { return taken_.size() >= n; });
}

void SilentService::close() {
  // exchange makes close() run once, so the destructor's later call does nothing.
  if (stop_.exchange(true)) return;
  thread_.join();
  for (int c : taken_) {
    // SO_LINGER with a zero timeout makes close() send a reset.
    linger reset{1, 0};  // a reset, not an orderly end
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
  }
  ::close(fd_);
}

}  // namespace qv::testing
