#pragma once
// Another application with a GTK text field (the program qv_text_field) on
// the current display: started, given the input focus as a window manager
// would, and read through the files it writes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::testing {

class TextFieldApp {
 public:
  // `selected_text` is the field's first text, selected whenever it gets the
  // focus. `pump` runs while waiting (a test whose own process owns the
  // clipboard must keep its loop turning); none by default. Throws
  // std::runtime_error when the field does not come up focused.
  TextFieldApp(const std::filesystem::path& dir, const std::string& selected_text,
               std::function<void()> pump = nullptr);
  ~TextFieldApp();
  TextFieldApp(const TextFieldApp&) = delete;
  TextFieldApp& operator=(const TextFieldApp&) = delete;

  // The field's text as last written (empty before any change).
  std::string text() const;
  // Waits until the field's text is `expected`; false after `limit`.
  bool wait_text(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Gives the window the input focus again.
  bool focus();

  struct Key {
    std::string name;   // the keyval's name ("v", "Control_L")
    unsigned state = 0; // modifier mask at the press
    int64_t monotonic_ns = 0;
  };
  // Every key press the window has seen, in order.
  std::vector<Key> keys() const;

 private:
  std::filesystem::path dir_;
  std::function<void()> pump_;
  pid_t pid_ = -1;
};

}  // namespace qv::testing
