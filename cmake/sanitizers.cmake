# A second build of the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (make test runs it after the normal suite).
# Built with clang, which also builds the libFuzzer harnesses of fuzz/ in the
# same tree (QV_FUZZ): one more build of the code, not two.

option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QV_FUZZ "Build the libFuzzer harnesses of fuzz/ (clang)" OFF)

# Test programs not built under the sanitizers, each with its reason.
set(QV_NOT_UNDER_SANITIZERS
  # Drives the real PortAudio/ALSA/PulseAudio stack, whose uninstrumented
  # libraries keep allocations to the process's end.
  audio_input_linux_test
  # Talks to a real gnome-keyring through libsecret/GLib, whose type system
  # and main context keep allocations to the process's end.
  keychain_linux_test
  # GTK, WebKitGTK, GDK and the X11 client libraries: uninstrumented, with
  # type systems and caches that live to the process's end (and WebKit's
  # own processes, which a sanitizer runtime in the parent cannot follow).
  gtk_host_gtk_test
  gtk_panels_gtk_test
  desktop_gtk_test
  pasteboard_linux_test
  clipboard_linux_test
  accessibility_linux_test
  system_command_linux_test
)

if(QV_SANITIZE)
  # Everything built here, the generator of the context included.
  set(QV_SANITIZER_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
  if(QV_FUZZ)
    # Coverage for the fuzzers; the tests link the sanitizers' weak defaults.
    string(APPEND QV_SANITIZER_FLAGS " -fsanitize=fuzzer-no-link")
  endif()
  # Light optimisation and line tables only: enough for the sanitizers'
  # reports, and a much cheaper build than full debug information.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  string(APPEND CMAKE_C_FLAGS " ${QV_SANITIZER_FLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${QV_SANITIZER_FLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
endif()

# A third build of the threaded tests under ThreadSanitizer (make test runs
# it last), also with clang. It builds only the programs it runs: these tests
# and the libraries they stand on, never the application, the desktop host
# or the helper programs. The tests that start the application run the
# normal tree's executable (QV_TSAN_QUORVELIN): it only hands over a link
# and ends, so nothing of it needs watching.
option(QV_TSAN "Build the threaded tests with ThreadSanitizer" OFF)
set(QV_TSAN_TESTS
  audio_lifecycle_test audio_race_test http_test triggers_test grammar_monitor_test
  monitor_follow_test commands_test telemetry_test shell_integration_test)
# The test helpers those tests use; the others need the desktop's libraries.
set(QV_TSAN_TEST_SUPPORT fixtures product_service shell_app silent_service test_app)

if(QV_TSAN)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_TSAN and QV_SANITIZE are separate trees")
  endif()
  set(QV_TSAN_QUORVELIN "" CACHE FILEPATH "The application executable the ThreadSanitizer tests start")
  if(NOT EXISTS "${QV_TSAN_QUORVELIN}")
    message(FATAL_ERROR "QV_TSAN_QUORVELIN must name a built quorvelin executable (make build first)")
  endif()
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  string(APPEND CMAKE_C_FLAGS " -fsanitize=thread -fno-omit-frame-pointer")
  string(APPEND CMAKE_CXX_FLAGS " -fsanitize=thread -fno-omit-frame-pointer")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=thread")
endif()
