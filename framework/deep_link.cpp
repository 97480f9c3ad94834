/*
 * Keeps one running instance per application id within a per-user directory, and passes deep-link
 * URLs from later starts to it over a Unix socket. claim_single_instance validates the id and
 * schemes, collects matching URLs from the command line, and tries an exclusive flock on a lock
 * file. The winner starts a DeepLinkListener, whose thread accepts connections, checks the peer's
 * user, reads a length-prefixed JSON list and answers with one byte; a loser hands its URLs over,
 * retrying until a deadline. URLs arriving before a receiver is set are queued and flushed on the
 * listener thread once one is. DeepLinkComponent installs that receiver, filters URLs by its
 * schemes, announces them on the main thread as an event and remembers the latest list for
 * get_current.
 */
#include "framework/deep_link.hpp"

#include "base/diag.hpp"
#include "base/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fw {

namespace fs = std::filesystem;

namespace {

constexpr char magic[4] = {'Q', 'V', 'D', 'L'};
// The one-byte reply: the sender counts only answer_taken as delivered and treats any other byte
// as a refusal.
constexpr uint8_t answer_taken = 1;
constexpr uint8_t answer_refused = 0;

std::string errno_text(int err) { return std::strerror(err); }

// ASCII-only lowering: other bytes, including parts of UTF-8 sequences, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool valid_scheme_name(std::string_view s) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  return true;
}

// Move-only owner of a descriptor: a move leaves -1 behind, so only one object closes it, and
// reset closes the descriptor and marks the object empty.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Makes (or finds) a directory that only we can enter. Anything else at
// that path (a symlink, another user's directory, a group-readable one) is
// refused rather than repaired: it may be someone waiting for our socket.
qv::Result<void> ensure_private_dir(const fs::path& dir) {
  // EEXIST is accepted because the lstat checks below decide whether the existing entry can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return qv::fail(fmt::format("cannot create the directory {}: {}", dir.string(), errno_text(errno)));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return qv::fail(fmt::format("cannot inspect the directory {}: {}", dir.string(), errno_text(errno)));
  // lstat does not follow symlinks, so a link at this path fails S_ISDIR; any group or other
  // permission bit also fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return qv::fail(fmt::format("{} is not a directory private to this user", dir.string()));
  return {};
}

// Returns false for a null or relative path, so an unset or unusable XDG_RUNTIME_DIR falls through
// to the /tmp choice in single_instance_dir.
bool is_private_dir(const char* path) {
  struct stat st{};
  return path && path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

qv::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path must also hold the terminating NUL, hence the >= test; the copy includes that NUL.
  if (p.size() >= sizeof addr.sun_path) return qv::fail(fmt::format("the socket path {} is too long", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a zero-byte send, or any error other than
// EINTR, ends with false.
bool send_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

// Returns false at end of stream before size bytes arrive, on an error, or when the SO_RCVTIMEO
// set by set_timeouts expires.
bool recv_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // Example: 2500 ms becomes 2 s and 500000 microseconds.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Like recv_all, but gives up at `deadline` however the bytes trickle in: a
// peer sending one byte now and then must not hold the listener for long.
bool recv_all_by(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // The remaining time is recomputed before each wait, so the limit applies to the whole read
    // rather than to each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Non-blocking because poll already reported readability; a spurious wake-up yields EAGAIN and
    // loops back to poll instead of blocking past the deadline.
    ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

// The body length a message's head announces, or nullopt for a bad head.
std::optional<uint32_t> message_length(std::string_view head) {
  // The head is the four magic bytes followed by a big-endian 32-bit body length; example: length
  // bytes 00 00 01 02 give 258.
  if (head.size() < 8 || std::memcmp(head.data(), magic, 4) != 0) return std::nullopt;
  uint32_t len = (uint32_t(uint8_t(head[4])) << 24) | (uint32_t(uint8_t(head[5])) << 16) |
                 (uint32_t(uint8_t(head[6])) << 8) | uint32_t(uint8_t(head[7]));
  // An oversized length is refused before any buffer is sized from it.
  if (len > deep_link_max_message) return std::nullopt;
  return len;
}

// The message's URLs, or nullopt when it is not a well-formed message or
// does not arrive whole within `limit`.
std::optional<std::vector<std::string>> read_message(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string message(8, '\0');
  if (!recv_all_by(fd, message.data(), 8, deadline)) return std::nullopt;
  auto len = message_length(message);
  if (!len) return std::nullopt;
  // The whole message, head included, goes to parse_handover_message, which checks the head again
  // and demands the exact length.
  message.resize(8 + *len);
  if (!recv_all_by(fd, message.data() + 8, *len, deadline)) return std::nullopt;
  return parse_handover_message(message);
}

std::string encode_message(const std::vector<std::string>& urls) {
  // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so odd argument bytes
  // cannot make dump fail; the length is then written big-endian to match message_length.
  std::string body = Json(urls).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out(magic, 4);
  uint32_t len = uint32_t(body.size());
  out.push_back(char(len >> 24));
  out.push_back(char(len >> 16));
  out.push_back(char(len >> 8));
  out.push_back(char(len));
  return out + body;
}

}  // namespace

// ---- free functions ----

std::optional<std::vector<std::string>> parse_handover_message(std::string_view message) {
  auto len = message_length(message);
  // The size must equal the head plus the announced length exactly; extra or missing bytes refuse
  // the whole message.
  if (!len || message.size() != 8 + std::size_t(*len)) return std::nullopt;
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
  Json j = Json::parse(message.substr(8), nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.size() > deep_link_max_urls) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& e : j) {
    // A single non-string element refuses the whole list.
    if (!e.is_string()) return std::nullopt;
    urls.push_back(e.get<std::string>());
  }
  return urls;
}

std::string_view trim_url(std::string_view text) {
  // Bytes up to 0x20 (space and the controls below it) are trimmed; DEL and bytes above 0x7f are
  // kept.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_deep_link_url(std::string_view url, const std::vector<std::string>& schemes) {
  url = trim_url(url);
  for (const auto& s : schemes) {
    // Needs the scheme, a colon at index s.size() and at least one more character. Schemes are
    // expected lowercase, as normalise_schemes produces them. Example with scheme myapp: "MyApp:x"
    // matches through lower, while "myapp:" alone does not.
    if (url.size() <= s.size() + 1 || url[s.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) same = lower(url[i]) == s[i];
    if (same) return true;
  }
  return false;
}

// Checked on the trimmed text, so blanks around the link are allowed while any inside it refuse
// it.
std::optional<std::string> deep_link_refusal(std::string_view url) {
  url = trim_url(url);
  if (url.size() > deep_link_max_url)
    return fmt::format("a link of {} bytes is longer than the {} KiB a link may have", url.size(),
                       deep_link_max_url / 1024);
  if (!qv::valid_utf8(url)) return std::string("a link holds a byte that is not UTF-8");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::string("a link holds a blank or a control character");
  return std::nullopt;
}

// All or nothing: one refused URL empties the result and stops the scan. Arguments that match no
// scheme are skipped without comment.
DeepLinks deep_link_urls(std::span<const std::string> args, const std::vector<std::string>& schemes) {
  DeepLinks out;
  for (const auto& a : args) {
    if (!is_deep_link_url(a, schemes)) continue;
    if (auto why = deep_link_refusal(a)) {
      out.urls.clear();
      out.refused = std::move(why);
      return out;
    }
    // The trimmed form is what gets kept and handed over.
    out.urls.emplace_back(trim_url(a));
  }
  return out;
}

// SO_PEERCRED reports the credentials of the connecting process; the length check catches a short
// answer.
qv::Result<void> check_peer_uid(int fd, uid_t expected_uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return qv::fail(fmt::format("cannot identify the peer: {}", errno_text(errno)));
  if (cred.uid != expected_uid) return qv::fail(fmt::format("the peer runs as user {}, not as user {}", cred.uid, expected_uid));
  return {};
}

// Order of choice: an explicit runtime_dir, then XDG_RUNTIME_DIR when it is a private absolute
// directory, else /tmp with a name built from the id and the effective uid.
fs::path single_instance_dir(const std::string& app_id, const std::optional<fs::path>& runtime_dir) {
  if (runtime_dir) return *runtime_dir / app_id;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (is_private_dir(xdg)) return fs::path(xdg) / app_id;
  return fs::path("/tmp") / fmt::format("{}-{}", app_id, ::geteuid());
}

// ---- listener ----

struct DeepLinkListener::Impl {
  fs::path socket_path;
  // Holds the flock; the lock is released only when Impl itself is destroyed, which the listener
  // thread's shared reference can delay past the DeepLinkListener.
  Fd lock;
  Fd listen_fd;
  // Self-pipe: a byte written to wake_write wakes poll in serve, either to stop or to flush
  // waiting URLs.
  Fd wake_read, wake_write;
  // Connections from any other user are closed in serve_one without an answer.
  uid_t accepted_uid = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Guards receiver, detached and waiting, which set_receiver and the listener thread both touch.
  std::mutex mu;
  Receiver receiver;
  bool detached = false;  // a receiver was set and later taken away
  std::vector<std::vector<std::string>> waiting;  // hand-overs before a receiver was set

  void serve();
  void serve_one(int fd);
  void flush_waiting();
};

void DeepLinkListener::Impl::serve() {
  pthread_setname_np(pthread_self(), "deep-link");
  for (;;) {
    pollfd fds[2] = {{listen_fd.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
    // Infinite timeout: the thread sleeps until a connection arrives or a wake byte is written.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      qv::eprintln("deep-link listener stopped: {}", errno_text(errno));
      return;
    }
    // The wake pipe is checked first, so a stop request wins over pending connections.
    if (fds[1].revents) {
      char c = 0;
      // A failed read, or stopping already set, ends the thread; any other byte means a flush was
      // asked for.
      if (::read(wake_read.fd, &c, 1) != 1 || stopping.load()) return;
      flush_waiting();
      continue;
    }
    if (!fds[0].revents) continue;
    Fd conn(::accept4(listen_fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) {
      // Out of descriptors and the like: wait a little instead of spinning.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Connections are served one at a time on this thread; conn closes the socket at the end of
    // each pass.
    serve_one(conn.fd);
  }
}

void DeepLinkListener::Impl::flush_waiting() {
  Receiver r;
  std::vector<std::vector<std::string>> batch;
  {
    std::lock_guard l(mu);
    // Without a receiver the queue is left as it is for a later set_receiver.
    if (!receiver) return;
    r = receiver;
    batch.swap(waiting);
  }
  // The receiver is called outside mu, so one that blocks while waiting for the main thread does
  // not hold the lock against set_receiver or serve_one.
  for (auto& urls : batch) r(std::move(urls));
}

void DeepLinkListener::Impl::serve_one(int fd) {
  // A peer of another user gets no answer byte; the connection is just closed.
  if (auto ok = check_peer_uid(fd, accepted_uid); !ok) {
    qv::eprintln("deep-link hand-over refused: {}", ok.error().message());
    return;
  }
  // A stalled peer must not hold the listener for long.
  set_timeouts(fd, std::chrono::seconds(2));
  auto urls = read_message(fd, std::chrono::seconds(2));
  if (!urls) {
    qv::eprintln("deep-link hand-over refused: malformed message");
    uint8_t no = answer_refused;
    send_all(fd, &no, 1);
    return;
  }
  Receiver r;
  bool taken = false;
  {
    std::lock_guard l(mu);
    r = receiver;
    // Not attached to an application yet: keep them for when it is. Once
    // the application is gone, refuse, so the sender tries again.
    if (!r && !detached) {
      // Queued URLs are answered as taken, since they will reach the receiver once one is set.
      waiting.push_back(*urls);
      taken = true;
    }
  }
  // The receiver runs outside the lock, and its boolean becomes the reply byte.
  if (r) taken = r(std::move(*urls));
  uint8_t answer = taken ? answer_taken : answer_refused;
  send_all(fd, &answer, 1);
}

DeepLinkListener::DeepLinkListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DeepLinkListener::~DeepLinkListener() {
  // A listener without state has nothing to stop.
  if (!impl_) return;
  impl_->stopping.store(true);
  char c = 1;
  (void)!::write(impl_->wake_write.fd, &c, 1);
  if (impl_->thread.joinable()) {
    // The last reference may go on the listener's own thread (a receiver
    // that outlived the application): it cannot join itself, so it is left
    // to finish; it holds the rest of the state and sees `stopping` next.
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
  // Remove the socket while we still hold the lock, so a newcomer never
  // finds the lock free and a live-looking socket.
  ::unlink(impl_->socket_path.c_str());
}

// Clearing a receiver that was set marks the listener detached, so later hand-overs are refused
// rather than queued; setting one while URLs wait asks the thread to flush them.
void DeepLinkListener::set_receiver(Receiver receiver) {
  bool wake = false;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->receiver && !receiver) impl_->detached = true;
    impl_->receiver = std::move(receiver);
    wake = impl_->receiver && !impl_->waiting.empty();
  }
  // Waiting URLs go out on the listener's thread, never on the caller's:
  // the caller may be the main thread that the receiver waits for.
  if (wake) {
    char c = 2;
    (void)!::write(impl_->wake_write.fd, &c, 1);
  }
}

bool DeepLinkListener::stopping() const { return impl_->stopping.load(); }

const fs::path& DeepLinkListener::socket_path() const { return impl_->socket_path; }

namespace {

// NoListener: nothing could be connected to; Refused: connected, but no answer_taken byte came
// back; Done: the running instance took the URLs.
enum class Attempt { Done, Refused, NoListener };

// One try at handing `urls` to the instance listening at `path`.
Attempt try_hand_over(const fs::path& path, const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  auto addr = socket_address(path);
  if (!addr) return Attempt::NoListener;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Attempt::NoListener;
  // Any failure up to and including connect counts as no listener; the caller retries until its
  // deadline in either case.
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return Attempt::NoListener;
  set_timeouts(fd.fd, limit);
  std::string msg = encode_message(urls);
  uint8_t answer = answer_refused;
  if (!send_all(fd.fd, msg.data(), msg.size()) || !recv_all(fd.fd, &answer, 1)) return Attempt::Refused;
  return answer == answer_taken ? Attempt::Done : Attempt::Refused;
}

// The instance lock moves into Impl, so it stays held for as long as the listener state lives.
qv::Result<std::shared_ptr<DeepLinkListener>> listen_at(const fs::path& socket_path, Fd lock, uid_t accepted_uid,
                                                        std::vector<std::string> own_urls) {
  auto impl = std::make_shared<DeepLinkListener::Impl>();
  impl->socket_path = socket_path;
  impl->accepted_uid = accepted_uid;
  impl->lock = std::move(lock);
  // This start's own URLs are queued first, so they reach the receiver before any handed over
  // later.
  if (!own_urls.empty()) impl->waiting.push_back(std::move(own_urls));
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // We hold the lock, so a socket file here is a dead instance's.
  ::unlink(socket_path.c_str());
  impl->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listen_fd.fd < 0) return qv::fail(fmt::format("cannot create the deep-link socket: {}", errno_text(errno)));
  if (::bind(impl->listen_fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return qv::fail(fmt::format("cannot bind the deep-link socket: {}", errno_text(errno)));
  ::chmod(socket_path.c_str(), 0600);
  // A backlog of 16 pending connections.
  if (::listen(impl->listen_fd.fd, 16) != 0) {
    ::unlink(socket_path.c_str());
    return qv::fail(fmt::format("cannot listen on the deep-link socket: {}", errno_text(errno)));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::unlink(socket_path.c_str());
    return qv::fail(fmt::format("cannot create a pipe: {}", errno_text(errno)));
  }
  impl->wake_read = Fd(wake[0]);
  impl->wake_write = Fd(wake[1]);
  try {
    // The thread captures the shared Impl, which keeps the state alive even if the
    // DeepLinkListener is destroyed first.
    impl->thread = std::thread([impl] { impl->serve(); });
  } catch (const std::system_error& e) {
    ::unlink(socket_path.c_str());
    return qv::fail(fmt::format("cannot start the deep-link listener: {}", e.what()));
  }
  return std::make_shared<DeepLinkListener>(std::move(impl));
}

// Validates and lowercases every name; one invalid name fails the whole list. Example: "MyApp"
// becomes "myapp".
qv::Result<std::vector<std::string>> normalise_schemes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (!valid_scheme_name(s)) return qv::fail(fmt::format("invalid URL scheme \"{}\"", s));
    std::string l;
    for (char c : s) l.push_back(lower(c));
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

qv::Result<SingleInstance> claim_single_instance(const SingleInstanceOptions& options, int argc,
                                                 const char* const* argv) {
  // An id containing a slash, or equal to . or .., would name another directory once joined to the
  // runtime path.
  if (options.app_id.empty() || options.app_id.find('/') != std::string::npos || options.app_id == "." ||
      options.app_id == "..")
    return qv::fail("single instance: invalid application id");
  auto schemes = normalise_schemes(options.schemes);
  if (!schemes) return qv::fail(schemes.error(), "single instance: " + schemes.error().message());
  std::vector<std::string> args;
  // argv[0] is skipped and null entries are ignored.
  for (int i = 1; i < argc; ++i)
    if (argv[i]) args.emplace_back(argv[i]);
  DeepLinks links = deep_link_urls(args, *schemes);
  std::vector<std::string>& urls = links.urls;

  fs::path dir = single_instance_dir(options.app_id, options.runtime_dir);
  // An explicit runtime_dir must itself be private; the XDG choice was already checked by
  // is_private_dir.
  if (options.runtime_dir) {
    if (auto ok = ensure_private_dir(*options.runtime_dir); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "deep-link.sock";
  // Hand-overs are accepted only from accepted_uid, which defaults to this process's effective
  // uid.
  const uid_t accepted = options.accepted_uid.value_or(::geteuid());

  // What a start that finds another instance but cannot reach it says.
  const bool has_links = !urls.empty() || links.refused;
  auto not_delivered = [&](std::string why) {
    SingleInstance si;
    si.not_delivered = fmt::format("the links given to this start did not reach it: {}", why);
    return si;
  };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    // O_NOFOLLOW refuses a symlink at the lock path. The file is reopened on each pass, and the
    // non-blocking flock returns EWOULDBLOCK at once when another process holds it.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return qv::fail(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody else runs: URLs come to us from now on, ours first.
      if (links.refused) qv::eprintln("deep link refused: {}", *links.refused);
      auto listener = listen_at(socket_path, std::move(lock), accepted, std::move(urls));
      if (!listener) return std::unexpected(listener.error());
      SingleInstance si;
      si.listener = std::move(*listener);
      return si;
    }
    if (errno != EWOULDBLOCK) return qv::fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(errno)));
    // Our descriptor is closed before handing over, so this start does not keep the lock file open
    // while it retries.
    lock.reset();
    // The running instance would refuse these whole: say so now rather
    // than retrying until the deadline.
    if (links.refused) return not_delivered(*links.refused);
    if (urls.size() > deep_link_max_urls)
      return not_delivered(
          fmt::format("{} links are more than the {} one hand-over carries", urls.size(), deep_link_max_urls));
    // The encoded size minus the eight-byte head is the body length that message_length on the
    // other side compares with the same limit.
    if (encode_message(urls).size() - 8 > deep_link_max_message)
      return not_delivered(fmt::format("the links take more than the {} KiB one hand-over carries",
                                       deep_link_max_message / 1024));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline: leave the loop and answer with the timeout text below.
    if (left.count() <= 0) break;
    // The running instance may still be starting (locked, not yet
    // listening) or ending (refusing): try again until the deadline.
    if (try_hand_over(socket_path, urls, left) == Attempt::Done) {
      SingleInstance si;
      si.handed_over = true;
      return si;
    }
    // A short pause between attempts so the retry loop does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto ms = options.timeout.count();
  // Example: a 3000 ms timeout reads "3 s", and 2500 ms reads "2500 ms".
  const std::string bound = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  // A start without links reports that the instance did not answer rather than that links were
  // lost.
  if (!has_links) {
    SingleInstance si;
    si.not_delivered = fmt::format("it did not answer within {}", bound);
    return si;
  }
  return not_delivered(fmt::format("it did not take them within {}", bound));
}

// ---- component ----

struct DeepLinkComponent::Shared {
  // Guards schemes and current, which init, the listener thread and the main thread all reach.
  mutable std::mutex mu;
  std::vector<std::string> schemes;
  // nullopt until a first non-empty list is announced; until then get_current answers JSON null.
  std::optional<std::vector<std::string>> current;

  // Our schemes' URLs among `urls`; none when one of them is refused (a
  // line on standard error says why).
  std::vector<std::string> filter(const std::vector<std::string>& urls) const {
    DeepLinks links;
    {
      std::lock_guard l(mu);
      // Filtering runs under the lock because init may replace schemes while a hand-over is being
      // filtered.
      links = deep_link_urls(urls, schemes);
    }
    if (links.refused) qv::eprintln("deep link refused: {}", *links.refused);
    return std::move(links.urls);
  }
  // main thread: remember, then announce.
  void announce(AppHandle app, std::vector<std::string> urls) {
    {
      std::lock_guard l(mu);
      // Stored before emitting, so a page handling the event gets the same list from get_current.
      current = urls;
    }
    if (auto ok = app.emit(deep_link_event, Json(std::move(urls))); !ok)
      qv::eprintln("failed to deliver a deep link: {}", ok.error().message());
  }
};

DeepLinkComponent::DeepLinkComponent(std::shared_ptr<DeepLinkListener> listener)
    : shared_(std::make_shared<Shared>()), listener_(std::move(listener)) {
  // The command reads no JSON keys, so its key list is empty.
  commands_.sync("plugin:deep-link|get_current", {}, [this]() -> CommandResult {
    auto c = current();
    if (!c) return nullptr;
    return Json(*c);
  });
}

DeepLinkComponent::~DeepLinkComponent() {
  // Detaching makes the listener refuse later hand-overs instead of queuing them for an
  // application that is gone.
  if (listener_) listener_->set_receiver(nullptr);
}

qv::Result<void> DeepLinkComponent::init(AppHandle app, const Json& config) {
  std::vector<std::string> names;
  const Json* list = nullptr;
  // Accepted shapes: {"desktop": {"schemes": [...]}}, {"desktop": [...]}, {"schemes": [...]},
  // null, or an object with neither key; the last two fall back to the context's
  // deep_link_schemes.
  if (config.is_object()) {
    if (config.contains("desktop")) {
      const Json& d = config["desktop"];
      if (d.is_object() && d.contains("schemes")) list = &d["schemes"];
      else if (d.is_array()) list = &d;
      else return qv::fail("the deep-link setting \"desktop\" must hold a list of schemes");
    } else if (config.contains("schemes")) {
      list = &config["schemes"];
    }
  } else if (!config.is_null()) {
    return qv::fail("the deep-link setting must be an object");
  }
  if (list) {
    if (!list->is_array()) return qv::fail("the deep-link schemes must be a list of names");
    for (const auto& e : *list) {
      if (!e.is_string()) return qv::fail("the deep-link schemes must be a list of names");
      names.push_back(e.get<std::string>());
    }
  } else {
    names = app.context().deep_link_schemes;
  }
  auto schemes = normalise_schemes(names);
  if (!schemes) return std::unexpected(schemes.error());
  {
    std::lock_guard l(shared_->mu);
    shared_->schemes = std::move(*schemes);
  }
  // Without a listener the schemes still serve deliver and get_current, but no hand-overs arrive.
  if (!listener_) return {};
  // Weak references keep the receiver, which runs on the listener thread, from extending the life
  // of the application, the component or the listener.
  std::weak_ptr<AppCore> weak_core = app.core();
  std::weak_ptr<Shared> weak = shared_;
  std::weak_ptr<DeepLinkListener> weak_listener = listener_;
  listener_->set_receiver([weak_core, weak, weak_listener](std::vector<std::string> urls) -> bool {
    auto core = weak_core.lock();
    auto shared = weak.lock();
    // With the application or component gone, the hand-over is refused so the sender can retry.
    if (!core || !shared) return false;
    auto ours = shared->filter(urls);
    auto done = std::make_shared<std::promise<void>>();
    auto delivered = done->get_future();
    qv::Result<void> posted;
    {
      // Held only while posting: were this thread to hold the application
      // while waiting, it could be the one that takes it apart.
      AppHandle app(std::move(core));
      // Through the main thread even with nothing of ours in it: a start
      // without links that an ending instance (quitting, restarting) took
      // would end too, and leave no instance running.
      posted = app.run_on_main_thread([app, shared, ours = std::move(ours), done]() mutable {
        if (!ours.empty()) shared->announce(app, std::move(ours));
        // Set even when nothing was ours, so the sender's reply waits until the main thread has
        // run this task.
        done->set_value();
      });
    }
    if (!posted) return false;
    // Answer only once the main thread has them: a loop that ends first
    // drops the task, and the sender then knows to try again.
    for (;;) {
      // Readiness is checked in 100 ms steps, so the wait also notices a vanished or stopping
      // listener and refuses.
      if (delivered.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        try {
          delivered.get();
          return true;
        } catch (const std::future_error&) {
          return false;
        }
      }
      auto l = weak_listener.lock();
      if (!l || l->stopping()) return false;
    }
  });
  return {};
}

bool DeepLinkComponent::handle(AppHandle app, const std::string&, const InvokeRequest& req, const Resolver& resolver) {
  return commands_.dispatch(app, req, resolver);
}

bool DeepLinkComponent::deliver(AppHandle app, std::vector<std::string> urls) {
  auto ours = shared_->filter(urls);
  // Returns false when no URL matches a scheme or when posting to the main thread fails.
  if (ours.empty()) return false;
  auto shared = shared_;
  return app.run_on_main_thread([app, shared, ours = std::move(ours)]() mutable { shared->announce(app, std::move(ours)); })
      .has_value();
}

// Returns a copy taken under the lock, since the main thread may replace current at any time.
std::optional<std::vector<std::string>> DeepLinkComponent::current() const {
  std::lock_guard l(shared_->mu);
  return shared_->current;
}

std::vector<std::string> DeepLinkComponent::schemes() const {
  std::lock_guard l(shared_->mu);
  return shared_->schemes;
}

}  // namespace fw
