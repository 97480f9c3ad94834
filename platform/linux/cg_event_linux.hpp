#pragma once
// Settings of the XTest keystroke backend that tests adjust.

#include <chrono>

namespace platform::cg_event::linux_backend {

// any thread. How long a key-down waits for the keys the user holds to be
// released before it is posted anyway (1 s unless changed).
void set_release_wait(std::chrono::milliseconds limit);

}  // namespace platform::cg_event::linux_backend
