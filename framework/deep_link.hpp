#pragma once
// The "deep-link" component and the single-instance hand-over behind it.
//
// The desktop opens a URL of our scheme by starting the executable with the
// URL as an argument. The first instance listens on a unix socket in a
// directory only its user can enter; a later start finds it, hands its URL
// arguments over and exits. The first instance accepts only peers of its
// own user (SO_PEERCRED) and emits "deep-link://new-url" with a JSON array
// of the URL strings, on the main thread.
//
// Wire format, one exchange per connection: "QVDL", a 4-byte big-endian
// length, then that many bytes of a JSON array of strings; the first
// instance answers one byte, 1 once its main thread has taken the message
// (also one with none of our URLs, or whose links were refused: it says so
// on its standard error), 0 when it refused it (malformed, or its loop has
// ended: it is shutting down or restarting).
//
// A link of our scheme that cannot be a URL (longer than 8 KiB, not UTF-8,
// a blank or a control character inside) voids every link it came with:
// one line on standard error says why, never what the link held.

#include "framework/app.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fw {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// Bounds of one hand-over; larger messages are refused whole.
inline constexpr std::size_t deep_link_max_message = 64 * 1024;
inline constexpr std::size_t deep_link_max_urls = 64;
inline constexpr std::size_t deep_link_max_url = 8 * 1024;

struct SingleInstanceOptions {
  std::string app_id;                // names the socket's directory ("com.quorvelin.desktop")
  std::vector<std::string> schemes;  // only URL arguments of these schemes are passed on
  // Where the socket's private directory is made, instead of $XDG_RUNTIME_DIR
  // (or, without it, a directory of our user's own under /tmp).
  std::optional<std::filesystem::path> runtime_dir;
  // The user whose processes may hand over; our own unless set (tests).
  std::optional<uid_t> accepted_uid;
  // How long a later instance keeps trying to reach the first one: its
  // hand-over bound.
  std::chrono::milliseconds timeout{5000};
};

// The first instance's end of the hand-over: the socket, its lock and the
// thread that accepts connections. Destroying it stops the thread and
// removes the socket.
class DeepLinkListener {
 public:
  // Takes the URLs of one hand-over; returns true once they are delivered.
  // Called on the listener's thread.
  using Receiver = std::function<bool(std::vector<std::string> urls)>;

  ~DeepLinkListener();  // any thread
  DeepLinkListener(const DeepLinkListener&) = delete;
  DeepLinkListener& operator=(const DeepLinkListener&) = delete;

  // any thread. URLs that arrived before a receiver was set (the first
  // instance's own arguments among them) go to it soon after, on the
  // listener's thread. Once a receiver has been set and then cleared
  // (null), hand-overs are refused.
  void set_receiver(Receiver receiver);
  // any thread
  const std::filesystem::path& socket_path() const;
  // any thread: true once it is being destroyed.
  bool stopping() const;

  struct Impl;
  // Made by claim_single_instance only.
  explicit DeepLinkListener(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;  // shared with the listener's thread
};

struct SingleInstance {
  bool handed_over = false;  // another instance took our URLs: exit now
  std::shared_ptr<DeepLinkListener> listener;  // set when we are the first instance
  // Set when another instance holds the lock but did not take our URLs (it
  // did not answer within the bound, there are more than one hand-over
  // carries, or one of them was refused): why, as the end of a sentence
  // about the running instance ("it did not answer within 5 s"). We must
  // not become a second instance: say it, and exit.
  std::optional<std::string> not_delivered;
};

// main thread, first thing in main(), before other threads exist. Either
// hands the URL arguments of the configured schemes to the running instance
// (handed_over), or finds that it cannot (not_delivered), or becomes the
// running instance: listens, and keeps its own URL arguments for the
// component (refused ones are dropped with a line on standard error).
// Fails when it cannot tell whether another instance runs: the socket's
// directory is not private to us, or the lock cannot be opened.
qv::Result<SingleInstance> claim_single_instance(const SingleInstanceOptions& options, int argc,
                                                 const char* const* argv);

// any thread. The private directory the socket of `app_id` lives in.
std::filesystem::path single_instance_dir(const std::string& app_id,
                                          const std::optional<std::filesystem::path>& runtime_dir = std::nullopt);

// any thread. `text` without the blanks and control characters before and
// after it, as a URL parser takes it.
std::string_view trim_url(std::string_view text);

// any thread. Whether `url` (trimmed) begins with one of `schemes`
// (lower-case names) and ':', the scheme compared case-insensitively.
bool is_deep_link_url(std::string_view url, const std::vector<std::string>& schemes);

// any thread. Why a URL of our schemes cannot be handed on (nullopt when it
// can): more than deep_link_max_url bytes, a byte that is not UTF-8, or a
// blank or control character inside. The reason never quotes the URL.
std::optional<std::string> deep_link_refusal(std::string_view url);

struct DeepLinks {
  std::vector<std::string> urls;       // ours, trimmed, in order
  std::optional<std::string> refused;  // why all of them were refused (urls is then empty)
};

// any thread. The elements of `args` that are URLs of `schemes`, in order;
// one that deep_link_refusal refuses voids them all.
DeepLinks deep_link_urls(std::span<const std::string> args, const std::vector<std::string>& schemes);

// any thread. The URLs of one whole hand-over message as a second instance
// sends it (magic, 32-bit big-endian length, a JSON array of strings), or
// nullopt when it is not one.
std::optional<std::vector<std::string>> parse_handover_message(std::string_view message);

// any thread. Succeeds when the peer of the connected unix socket `fd` runs
// as `expected_uid`.
qv::Result<void> check_peer_uid(int fd, uid_t expected_uid);

// Page command: "plugin:deep-link|get_current" {} -> the last URLs (array) or null.
class DeepLinkComponent : public Component {
 public:
  // `listener` comes from claim_single_instance; without one only URLs
  // given through deliver() arrive.
  // any thread
  explicit DeepLinkComponent(std::shared_ptr<DeepLinkListener> listener = nullptr);
  ~DeepLinkComponent() override;                             // any thread; detaches the listener
  std::string name() const override { return "deep-link"; }  // any thread

  // main thread. `config`: {"desktop": {"schemes": [...]}}, {"schemes": [...]},
  // or null for the context's deep-link schemes. Fails on an invalid scheme name.
  qv::Result<void> init(AppHandle app, const Json& config) override;
  // main thread
  bool handle(AppHandle app, const std::string& command, const InvokeRequest& req, const Resolver& resolver) override;

  // any thread. Delivers the URLs of our schemes (others are dropped) on the
  // main thread: stores them as current and emits the event. False when
  // none remained or the loop has ended.
  bool deliver(AppHandle app, std::vector<std::string> urls);
  // any thread. The URLs last delivered, or nullopt.
  std::optional<std::vector<std::string>> current() const;
  // any thread, after init.
  std::vector<std::string> schemes() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<DeepLinkListener> listener_;
  CommandTable commands_;
};

}  // namespace fw
