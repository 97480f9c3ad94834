#include "src/lib.hpp"

#include "base/diag.hpp"
#include "framework/host.hpp"
#include "platform/url_scheme.hpp"
#include "src/app_assembly.hpp"
#include "src/config.hpp"
#include "src/product.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lib {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<fw::Context()>* make;
  std::optional<fw::Context> result;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = (*job->make)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::optional<fw::Context> build_context(const std::function<fw::Context()>& make_context) {
  ContextJob job{&make_context, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    qv::eprintln("failed to spawn the thread that builds the application context");
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    qv::eprintln("the generated application context panicked during creation: {}", job.failure);
    return std::nullopt;
  }
  return std::move(job.result);
}

int run_app(RunOptions options) {
  fw::Builder builder;
  if (auto ok = assemble(builder, options.deep_link_listener); !ok) {
    qv::eprintln("Error while running Quorvelin: {}", ok.error().message());
    return 101;
  }
  if (options.customise) options.customise(builder);

  auto context = build_context(options.make_context);
  if (!context) return 101;

  auto app = builder.build(std::move(*context), std::move(options.host));
  if (!app) {
    qv::eprintln("Error while running Quorvelin: {}", app.error().message());
    return 101;
  }
  if (app->handle().host().name() == "headless")
    qv::eprintln("Quorvelin: running on the headless host (this build has no desktop host; no window is drawn)");
  int code = app->run();
  if (options.exit_process) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

void run(int argc, char** argv) {
  // Before any thread of ours: the links' listener and the link handler's
  // registration below read the environment the host sets.
  fw::prepare_default_host();
  RunOptions options;
  options.exit_process = true;
  auto claim = fw::claim_single_instance(
      {.app_id = std::string(config::kAppIdentifier), .schemes = {std::string(product::kDeepLinkScheme)}}, argc, argv);
  if (claim && claim->handed_over) std::exit(0);
  // Never a second instance beside a live one: a second tray icon, float
  // and shortcut handler would fight the first over every trigger.
  if (claim && claim->not_delivered) {
    qv::eprintln("Quorvelin is already running; {}", *claim->not_delivered);
    std::exit(1);
  }
  if (!claim)
    qv::eprintln("deep links from other processes are off: {}", claim.error().message());
  else
    options.deep_link_listener = claim->listener;
  // config.json holds the OpenClaw token: a folder others may enter is
  // made ours alone; another user's is not used at all.
  if (auto ok = config::secure_config_dir(); !ok)
    qv::eprintln("{}; settings are neither read from it nor saved to it", ok.error().message());
  // The browser's sign-in link must find us: become the scheme's handler.
  // It may run a helper program, so it does not hold up the start.
  // An install whose path needs quoting is named through a link in our
  // own folder, which xdg-open can run.
  std::filesystem::path link_dir;
  if (auto dir = config::config_dir()) link_dir = *dir;
  std::thread([link_dir] {
    if (auto ok = platform::url_scheme::register_handler(product::kDeepLinkScheme, "Quorvelin", {}, link_dir); !ok)
      qv::eprintln("Could not register as the handler of {} links: {}", product::kDeepLinkScheme, ok.error().message());
  }).detach();
  std::exit(run_app(std::move(options)));
}

}  // namespace lib
