// Preloaded (LD_PRELOAD) into the real executable by a desktop test. It
// notes, one line each in the file named by QV_START_ORDER_FILE, what must
// happen in order at the start of the program:
//   "XInitThreads"        Xlib's thread support asked for (by anyone);
//   "thread"              the first thread the program starts (threads that
//                         libraries start while they load, before main, are
//                         not the program's);
//   "setenv NAME", "unsetenv NAME", "putenv NAME"
//                         a change of the environment once the program has
//                         a thread, which may move the environment under a
//                         thread reading it;
//   "XOpenDisplay"        the first display opened, GDK's included.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_in_main{false};
std::atomic<bool> g_threads{false};
std::atomic<bool> g_display{false};

void note(std::string line) {
  static const int fd = [] {
    const char* file = std::getenv("QV_START_ORDER_FILE");
    return file ? ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  if (fd < 0) return;
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string name_of(const char* entry) {
  std::string n = entry ? entry : "";
  if (auto eq = n.find('='); eq != std::string::npos) n.resize(eq);
  return n;
}

// Only what changes the environment: setting a name anew or over, taking
// out one that is there.
void note_change(const char* how, const std::string& name) {
  if (g_threads.load()) note(std::string(how) + " " + name);
}

using Main = int (*)(int, char**, char**);
Main g_main = nullptr;
int watched_main(int argc, char** argv, char** envp) {
  g_in_main.store(true);
  return g_main(argc, argv, envp);
}

__attribute__((constructor)) void leave_children_alone() {
  // The program's children (web processes, helpers) are not watched.
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" {

int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
  static auto real = next<int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*)>("__libc_start_main");
  g_main = main;
  return real(watched_main, argc, argv, init, fini, rtld_fini, stack_end);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static auto real = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (g_in_main.load() && !g_threads.exchange(true)) note("thread");
  return real(thread, attr, start, arg);
}

int setenv(const char* name, const char* value, int overwrite) {
  static auto real = next<int (*)(const char*, const char*, int)>("setenv");
  if (overwrite || !std::getenv(name)) note_change("setenv", name_of(name));
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  static auto real = next<int (*)(const char*)>("unsetenv");
  if (std::getenv(name)) note_change("unsetenv", name_of(name));
  return real(name);
}

int putenv(char* string) {
  static auto real = next<int (*)(char*)>("putenv");
  note_change("putenv", name_of(string));
  return real(string);
}

int XInitThreads() {
  static auto real = next<int (*)()>("XInitThreads");
  note("XInitThreads");
  return real();
}

void* XOpenDisplay(const char* name) {
  static auto real = next<void* (*)(const char*)>("XOpenDisplay");
  if (!g_display.exchange(true)) note("XOpenDisplay");
  return real(name);
}

}  // extern "C"
