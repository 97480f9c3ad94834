#pragma once
// The PRIMARY selection read behind the focused element's selected text,
// with its bound and its failures kept apart (tests, benchmarks).

#include "base/error.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace platform::accessibility::linux_backend {

// Selections longer than this are not read (nullopt).
inline constexpr std::size_t kMaxSelectionBytes = std::size_t(1) << 20;

// any thread. The PRIMARY selection as UTF-8 text; nullopt when it has no
// owner, is not text or is too long; fails when there is no display or the
// owner does not answer within `limit`.
qv::Result<std::optional<std::string>> read_primary(std::chrono::milliseconds limit);

// main thread only. PRIMARY as the focused element's selected text: the
// empty text when nothing is selected that is another application's text
// (no owner, our own selection, not text, too long, not UTF-8); fails when
// there is no display or the owner does not answer within a second.
qv::Result<std::string> focused_selected_text();

}  // namespace platform::accessibility::linux_backend
