#pragma once
// The general pasteboard (the system clipboard shared with every application
// of the user): open it, read its plain text, replace its contents, and take
// or put back everything it holds. The backend is chosen at link time
// (platform/linux: the GTK clipboard of the CLIPBOARD selection, which other
// applications can read only while the GTK main loop runs; platform/fake:
// in memory, with a scripted focused application).
//
// Every call may be made from any thread: a desktop backend whose clipboard
// lives on its main loop carries each call there and waits for it (running
// it directly when already there).

#include "base/error.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pasteboard {

// One representation of the pasteboard's contents: a backend type name
// (plain text, an image format, ...) and its bytes. Opaque to callers, who
// only keep a snapshot to put it back.
struct Item {
  std::string type;
  std::string data;
  bool operator==(const Item&) const = default;
};
using Contents = std::vector<Item>;

class Pasteboard {
 public:
  struct Impl;
  explicit Pasteboard(std::unique_ptr<Impl> impl);
  ~Pasteboard();
  Pasteboard(Pasteboard&&) noexcept;
  Pasteboard& operator=(Pasteboard&&) noexcept;

  // any thread. The plain text; fails when the pasteboard holds none.
  qv::Result<std::string> get_text();
  // any thread. Replaces the whole contents with `text` as plain text.
  qv::Result<void> set_text(std::string_view text);
  // any thread. Everything it holds now (empty when it holds nothing).
  qv::Result<Contents> contents();
  // any thread. Replaces the whole contents with `contents`.
  qv::Result<void> set_contents(const Contents& contents);

 private:
  std::unique_ptr<Impl> impl_;
};

// any thread. A handle on the general pasteboard; fails when it cannot be
// reached.
qv::Result<Pasteboard> open();

}  // namespace platform::pasteboard
