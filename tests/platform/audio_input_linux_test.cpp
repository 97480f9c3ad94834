// The PortAudio backend on this machine: without a sound server it finds no
// device, quietly; with a PulseAudio server of the test's own (a null sink
// whose monitor is the default source) it records what is played into it,
// follows the server through restarts, a new default source and its going
// away, says a lost microphone in the application's one line, and lets the
// process end cleanly whatever it is doing.

#include "platform/audio_input.hpp"
#include "src/audio.hpp"

#include "tests/support/desktop_session.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/pulse_server.hpp"

#include <gtest/gtest.h>
#include <opus/opusfile.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

namespace ain = platform::audio_input;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using qv::testing::PulseServer;
bool have(const char* tool) { return qv::testing::have_program(tool); }

// ALSA's JACK plug-in, probed at every opening of the audio library, warns on
// standard error when the program's name makes its JACK client name longer
// than 31 characters. The application's name is short; this program's is
// not, so it goes by a name as short while it runs.
const bool short_name = [] {
  program_invocation_short_name = const_cast<char*>("qv-audio-test");
  return true;
}();

// Declared right after the test's sound server: the audio layer's work in
// the background (closing a stream let go of, a new look at the devices)
// ends before the server goes and the environment is put back.
struct Settled {
  ~Settled() { ain::finish_pending(); }
};

// Standard error into a file while this lives, readable as it grows.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() { (void)restore(); }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Standard error back where it was; what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return text();
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// A tone of half the full scale, 0.6 s.
fs::path make_tone(const fs::path& dir) {
  const fs::path tone = dir / "tone.wav";
  EXPECT_EQ(qv::testing::run_tool("sox", {"-n", "-r", "48000", "-c", "1", tone.string(), "synth", "0.6", "sine", "440",
                                          "vol", "0.5"})
                .status,
            0);
  return tone;
}

// One recording through the engine while `tone` is played into `sink`.
struct Take {
  std::optional<std::string> start_failure;
  float loudest = 0;  // the loudest buffer's level
  qv::Result<audio::Recording> stopped = qv::fail("not stopped");
};
Take record(const fs::path& tone, const std::string& sink) {
  Take take;
  audio::AudioState state;
  std::mutex mu;
  auto started = audio::start_recording(state, [&](float level) {
    std::lock_guard lock(mu);
    take.loudest = std::max(take.loudest, level);
  });
  if (!started) {
    take.start_failure = started.error().message();
    return take;
  }
  EXPECT_EQ(qv::testing::run_tool("paplay", {"--device=" + sink, tone.string()}).status, 0);
  take.stopped = audio::stop_recording(state);
  return take;
}

}  // namespace

TEST(PortAudioInput, WithoutASoundServerThereIsNoDeviceAndNoChatter) {
  char tmpl[] = "/tmp/qv-nopulse-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  setenv("PULSE_SERVER", (std::string("unix:") + tmpl + "/none").c_str(), 1);
  testing::internal::CaptureStderr();
  auto device = ain::default_input_device();
  audio::AudioState state;
  auto started = audio::start_recording(state, [](float) {});
  const std::string err = testing::internal::GetCapturedStderr();
  fs::remove_all(tmpl);

  EXPECT_EQ(err, "");  // ALSA, JACK and PortAudio say nothing of their own
  // A sound card or a server other than PulseAudio would still be found.
  if (device) GTEST_SKIP() << "this machine has an input device besides PulseAudio: " << device->name();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "No default audio input device found");
}

// JACK's client library opens a database in shared memory whose lock stays
// held when a process ends inside it, and then hangs every later JACK
// client of the user (every opening of the audio library here). Where no
// JACK server runs, a JACK client open, whoever in the process asks for it,
// is answered "no server" without reaching that library; where a server's
// socket is there, the library is reached (it connects to the socket).
TEST(PortAudioInput, AJackClientIsOpenedOnlyWhereAJackServerListens) {
  using Open = void* (*)(const char*, int, int*, ...);
  auto open_client = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "jack_client_open"));
  ASSERT_NE(open_client, nullptr);
  constexpr int kNoStartServer = 0x01, kServerName = 0x04, kFailure = 0x01, kServerFailed = 0x10;
  const std::string server = fmt::format("qv-test-{}", getpid());
  const fs::path database = fmt::format("/dev/shm/jack_db-{}", getuid());
  const bool database_was_there = fs::exists(database);

  int status = 0;
  EXPECT_EQ(open_client("qv-test", kNoStartServer | kServerName, &status, server.c_str()), nullptr);
  EXPECT_EQ(status, kFailure | kServerFailed);
  if (!database_was_there) EXPECT_FALSE(fs::exists(database)) << "JACK's library was reached";

  // A listening socket where a JACK 2 server of that name would have it.
  const std::string path = fmt::format("/dev/shm/jack_{}_{}_0", server, getuid());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(listen(listener, 4), 0);
  std::atomic<bool> reached = false;
  std::thread answer([&] {
    // Each connection is closed unanswered: the client library gives up.
    pollfd p{listener, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) break;
      reached = true;
      close(c);
    }
  });
  status = 0;
  void* client = open_client("qv-test", kNoStartServer | kServerName, &status, server.c_str());
  shutdown(listener, SHUT_RDWR);
  answer.join();
  close(listener);
  unlink(path.c_str());
  if (!database_was_there) fs::remove_all(database);  // made by this test's client
  EXPECT_EQ(client, nullptr);
  EXPECT_TRUE(reached) << "status " << status;
}

TEST(PortAudioInput, RecordsSpeechPlayedIntoThePulseAudioSource) {
  if (!have("pulseaudio") || !have("pactl") || !have("paplay")) GTEST_SKIP() << "PulseAudio is not installed";
  if (!have("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  PulseServer pulse;
  Settled settled;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  const auto wav = pulse.dir() / "speech.wav";
  ASSERT_EQ(std::system(fmt::format("espeak-ng -w '{}' 'Testing the default microphone, one two three.'", wav.string())
                            .c_str()),
            0);

  auto device = ain::default_input_device();
  ASSERT_TRUE(device.has_value());
  auto config = ain::default_input_config(*device);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_GE(config->sample_rate, 8000u);
  EXPECT_GE(config->channels, 1u);
  EXPECT_LE(config->channels, 2u);
  EXPECT_EQ(config->sample_format, ain::SampleFormat::F32);
  RecordProperty("device", device->name());

  audio::AudioState state;
  std::mutex mu;
  std::vector<float> levels;
  ASSERT_TRUE(audio::start_recording(state, [&](float l) {
    std::lock_guard lock(mu);
    levels.push_back(l);
  }));
  ASSERT_EQ(std::system(fmt::format("paplay --device=vmic '{}'", wav.string()).c_str()), 0);
  auto recording = audio::stop_recording(state);
  ASSERT_TRUE(recording) << recording.error().message();

  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(levels.empty());
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.01f);  // the speech, not silence
  }

  int err = 0;
  OggOpusFile* of = op_open_memory(recording->ogg.data(), recording->ogg.size(), &err);
  ASSERT_NE(of, nullptr) << err;
  std::vector<float> decoded, pcm(5760);
  for (int r; (r = op_read_float(of, pcm.data(), int(pcm.size()), nullptr)) > 0;)
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + r);
  op_free(of);
  EXPECT_EQ(decoded.size() % 960, 960u - 312u);

  // The same speech, decoded from the file: its loudness contour must be
  // found in the recording (at whatever latency the server added).
  auto spoken_path = pulse.dir() / "speech.raw";
  ASSERT_EQ(std::system(fmt::format("sox '{}' -r 48000 -c 1 -e floating-point -b 32 -t raw '{}'", wav.string(),
                                    spoken_path.string())
                            .c_str()),
            0);
  std::vector<float> spoken(fs::file_size(spoken_path) / sizeof(float));
  {
    FILE* f = std::fopen(spoken_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(spoken.data(), sizeof(float), spoken.size(), f), spoken.size());
    std::fclose(f);
  }
  auto a = qv::testing::envelope(spoken, 960), b = qv::testing::envelope(decoded, 960);  // 20 ms at 48 kHz
  ASSERT_GE(b.size(), a.size() * 9 / 10);
  double best = -1;
  for (std::size_t lag = 0; lag + a.size() <= b.size() + a.size() / 10 && lag < 100; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i + lag < b.size(); ++i) {
      ab += double(a[i]) * b[i + lag];
      aa += double(a[i]) * a[i];
      bb += double(b[i + lag]) * b[i + lag];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  std::printf("envelope correlation with the played speech: %.3f\n", best);
  EXPECT_GT(best, 0.9);
}

TEST(PortAudioInput, AServerThatGoesAwayIsReportedAsALostDevice) {
  if (!have("pulseaudio") || !have("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  PulseServer pulse;
  Settled settled;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  auto device = ain::default_input_device();
  ASSERT_TRUE(device.has_value());
  auto config = ain::default_input_config(*device);
  ASSERT_TRUE(config);

  std::atomic<int> buffers{0};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ain::StreamError> error;
  auto stream = ain::build_input_stream(
      *device, {config->channels, config->sample_rate}, ain::SampleFormat::I16,
      [&](const ain::InputBuffer& b) {
        EXPECT_TRUE(std::holds_alternative<std::span<const int16_t>>(b));
        ++buffers;
      },
      [&](const ain::StreamError& e) {
        std::lock_guard lock(mu);
        error = e;
        cv.notify_all();
      });
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream->play());
  while (buffers.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pulse.stop();
  std::unique_lock lock(mu);
  // Waits for the report; the test's own timeout catches a layer that never sends it.
  cv.wait(lock, [&] { return error.has_value(); });
  EXPECT_EQ(error->kind, ain::StreamError::Kind::DeviceNotAvailable);
}

// Between recordings the machine may change under the one audio session:
// each recording finds the server and the default source as they are then.
// Each start also comes right after the last stop, while its stream is
// still being closed.
TEST(PortAudioInput, EachRecordingFindsTheSoundServerAsItIsThen) {
  if (!have("pulseaudio") || !have("pactl") || !have("paplay") || !have("sox")) GTEST_SKIP() << "tools missing";
  PulseServer pulse;
  Settled settled;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  const fs::path tone = make_tone(pulse.dir());
  auto pactl = [](std::vector<std::string> args) { return qv::testing::run_tool("pactl", args).status == 0; };
  struct Step {
    const char* what;
    std::function<bool()> before;
    std::string sink;     // where the tone is played
    std::string failure;  // the start's, or none
  };
  const std::vector<Step> steps = {
      {"the first recording, as the session is still being opened", [] { return true; }, "vmic", ""},
      {"after the server restarted", [&] { pulse.stop(); return pulse.start(); }, "vmic", ""},
      {"with another default source",
       [&] {
         return pactl({"load-module", "module-null-sink", "sink_name=vmic2"}) &&
                pactl({"set-default-source", "vmic2.monitor"});
       },
       "vmic2", ""},
      {"with the server gone", [&] { pulse.stop(); return true; }, "vmic", "No default audio input device found"},
      {"once the server is back", [&] { return pulse.start(); }, "vmic", ""},
  };
  platform::audio_input::warm_up();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.before());
    Take take = record(tone, step.sink);
    if (!step.failure.empty()) {
      ASSERT_TRUE(take.start_failure.has_value());
      EXPECT_EQ(*take.start_failure, step.failure);
      continue;
    }
    ASSERT_FALSE(take.start_failure.has_value()) << *take.start_failure;
    ASSERT_TRUE(take.stopped) << take.stopped.error().message();
    EXPECT_GT(take.loudest, 0.1f) << "the tone was not heard";
  }
}

// A microphone that goes away mid-recording is the application's one line
// on standard error: nothing of the audio library's own, before or after,
// also once the stream has been closed.
TEST(PortAudioInput, ALostMicrophoneIsOneLineOnStandardError) {
  if (!have("pulseaudio") || !have("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  struct Case {
    const char* what;
    std::function<void(PulseServer&)> lose;
  };
  const std::vector<Case> cases = {
      {"the sound server stops", [](PulseServer& p) { p.stop(); }},
      {"the source is unloaded",
       [](PulseServer&) {
         EXPECT_EQ(qv::testing::run_tool("pactl", {"unload-module", "module-null-sink"}).status, 0);
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    PulseServer pulse;
    Settled settled;
    ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
    StderrToFile err(pulse.dir() / "stderr");
    audio::AudioState state;
    std::atomic<int> buffers{0};
    ASSERT_TRUE(audio::start_recording(state, [&](float) { ++buffers; }));
    ASSERT_TRUE(qv::testing::wait_for([&] { return buffers.load() >= 3; }));
    cs.lose(pulse);
    ASSERT_TRUE(qv::testing::wait_for([&] { return err.text().find("Audio stream error") != std::string::npos; }))
        << err.restore();
    auto stopped = audio::stop_recording(state);
    EXPECT_TRUE(stopped) << stopped.error().message();  // what came before the loss is kept
    ain::finish_pending();  // the released stream is closed, the devices looked at again
    EXPECT_EQ(err.restore(), "Audio stream error: The requested device is no longer available (it may have been "
                             "unplugged)\n");
  }
}

// Run by the test below, in a child process of its own where nothing has
// opened the audio library yet: opens it as the start-up does, records the
// tone QV_AUDIO_TONE played into "vmic", and writes to QV_AUDIO_REPORT
// whether it was heard and which of ALSA's device modules the process has
// loaded, one line each.
TEST(PortAudioInput, DISABLED_RecordsAfterTheStartUpsOpening) {
  platform::audio_input::warm_up();
  ain::finish_pending();
  Take take = record(std::getenv("QV_AUDIO_TONE"), "vmic");
  std::ofstream report(std::getenv("QV_AUDIO_REPORT"));
  auto device = ain::default_input_device();
  report << (take.start_failure ? *take.start_failure : take.loudest > 0.1f ? "heard" : "silence") << " from "
         << (device ? device->name() : "none") << "\n";
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> modules;
  for (std::string line; std::getline(maps, line);) {
    constexpr std::string_view kModule = "libasound_module_pcm_";
    if (auto at = line.find(kModule); at != std::string::npos)
      modules.insert(line.substr(at + kModule.size(), line.find(".so", at) - at - kModule.size()));
  }
  for (const auto& m : modules) report << "module " << m << "\n";
}

// Opening the audio library looks at the default device and the sound cards
// alone: a plug-in device's module, and all it links (the AC-3 encoder's
// brings a dozen codec libraries), is loaded only when the default device
// is made of it. Where the default device does not record, the first
// recording looks at every device and records from the first that does
// (and loads what that one needs).
TEST(PortAudioInput, TheOpeningLoadsOnlyWhatTheDefaultDeviceNeeds) {
  if (!have("pulseaudio") || !have("pactl") || !have("paplay") || !have("sox")) GTEST_SKIP() << "tools missing";
  struct Case {
    const char* what;
    std::string alsa_config;  // in place of the system's, when given
    std::string report;
  };
  const std::vector<Case> cases = {
      {"the default device is the sound server's", "", "heard from default\nmodule pulse\n"},
      {"the default device only plays, the microphone is another",
       "pcm.null { type null }\n"
       "pcm.default { type asym playback.pcm \"null\" }\n"
       "pcm.mic { type pulse }\n",
       "heard from mic\nmodule pulse\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
    std::map<std::string, std::string> env;
    if (!cs.alsa_config.empty()) {
      std::ofstream(pulse.dir() / "asound.conf") << cs.alsa_config;
      env["ALSA_CONFIG_PATH"] = (pulse.dir() / "asound.conf").string();
    }
    const fs::path tone = make_tone(pulse.dir()), report = pulse.dir() / "report", err = pulse.dir() / "child.err";
    env["QV_AUDIO_TONE"] = tone.string();
    env["QV_AUDIO_REPORT"] = report.string();
    const pid_t child = qv::testing::spawn_child(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=PortAudioInput.DISABLED_RecordsAfterTheStartUpsOpening"},
        env, err);
    ASSERT_GT(child, 0);
    const auto status = qv::testing::wait_child(child);
    ASSERT_TRUE(status) << "no end within 60 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::ifstream in(report, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), cs.report);
  }
}

// Run by the test below, in a child process of its own: ends the process
// with std::exit while the audio layer is at QV_AUDIO_EXIT_AT.
TEST(PortAudioInput, DISABLED_ExitsWhileTheAudioIsBusy) {
  const std::string at = std::getenv("QV_AUDIO_EXIT_AT") ? std::getenv("QV_AUDIO_EXIT_AT") : "";
  auto* state = new audio::AudioState;  // never destroyed: still recording at the exit
  if (at == "warming up") {
    platform::audio_input::warm_up();
  } else if (at == "recording") {
    if (!audio::start_recording(*state, [](float) {})) std::_Exit(3);
  } else if (at == "closing a stopped stream") {
    if (!audio::start_recording(*state, [](float) {})) std::_Exit(3);
    (void)audio::stop_recording(*state);
  } else {
    std::_Exit(4);
  }
  std::exit(0);
}

TEST(PortAudioInput, TheProcessEndsCleanlyWhateverTheAudioIsDoing) {
  if (!have("pulseaudio") || !have("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  PulseServer pulse;
  Settled settled;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  for (const char* at : {"warming up", "recording", "closing a stopped stream"}) {
    SCOPED_TRACE(at);
    const fs::path err = pulse.dir() / "child.err";
    const pid_t child = qv::testing::spawn_child(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=PortAudioInput.DISABLED_ExitsWhileTheAudioIsBusy"},
        {{"QV_AUDIO_EXIT_AT", at}}, err);
    ASSERT_GT(child, 0);
    const auto status = qv::testing::wait_child(child);
    ASSERT_TRUE(status) << "no end within 60 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::ifstream in(err, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "");
  }
}
