// The desktop clipboard belongs to the GTK main loop, which comes with the
// desktop host; until then the clipboard cannot be reached and every caller
// gets its documented clipboard failure.
#include "platform/pasteboard.hpp"

namespace platform::pasteboard {

struct Pasteboard::Impl {};

Pasteboard::Pasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pasteboard::~Pasteboard() = default;
Pasteboard::Pasteboard(Pasteboard&&) noexcept = default;
Pasteboard& Pasteboard::operator=(Pasteboard&&) noexcept = default;

namespace {
constexpr const char* kUnavailable = "The clipboard is not available on this desktop yet";
}

qv::Result<std::string> Pasteboard::get_text() { return qv::fail(kUnavailable); }
qv::Result<void> Pasteboard::set_text(std::string_view) { return qv::fail(kUnavailable); }
qv::Result<Contents> Pasteboard::contents() { return qv::fail(kUnavailable); }
qv::Result<void> Pasteboard::set_contents(const Contents&) { return qv::fail(kUnavailable); }

qv::Result<Pasteboard> open() { return qv::fail(kUnavailable); }

}  // namespace platform::pasteboard
