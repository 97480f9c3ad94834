#pragma once
// A PulseAudio server in user mode with a null sink "vmic" (default sink,
// and its monitor the default source), in a private HOME and runtime
// directory; stopped (by its pid) when this goes, and HOME, XDG_RUNTIME_DIR
// and PULSE_SERVER put back.

#include "tests/support/fixtures.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qv::testing {

// Whether `tool` is found on PATH.
bool have_program(const char* tool);

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  void stop();  // ends the server now (a vanished sound server)
  // After stop(): a new server on the same socket, with "vmic" the default
  // again (a restarted sound server). False when it does not come up.
  bool start();
  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<EnvVar> home_, runtime_, server_;  // put back after the server has gone
};

// What the null sink plays, recorded from its monitor by parec (16 kHz mono,
// 16-bit) into the file `raw`; parec is ended (by its pid) with this.
class SinkRecorder {
 public:
  explicit SinkRecorder(std::filesystem::path raw);
  ~SinkRecorder();
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // parec's stream exists on the server, so nothing played from now on is missed.
  bool recording() const;
  // The largest sample magnitude recorded so far (0 to 32768).
  int loudest() const;

 private:
  std::filesystem::path raw_;
  pid_t pid_ = -1;
};

}  // namespace qv::testing
