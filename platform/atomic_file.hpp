#pragma once
// Writing a small file whole: to a temporary file beside it, then renamed
// over it, so a reader sees the old contents or the new, never half (and a
// symbolic link in its place is replaced, not followed).

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace platform {

// any thread. 0 on success, else the errno of the step that failed (the
// temporary file is then removed).
int write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace platform
