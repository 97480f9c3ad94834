#include "src/monitor_follow.hpp"

#include "base/diag.hpp"
#include "framework/appkit.hpp"
#include "platform/cg_event.hpp"
#include "src/app_ref.hpp"
#include "src/config.hpp"
#include "src/windows.hpp"

#include <pthread.h>

#include <future>
#include <memory>
#include <thread>

namespace monitor_follow {

namespace appkit = fw::appkit;

namespace {

std::optional<fw::PhysicalPosition> float_monitor_position(fw::AppHandle app) {
  auto fl = app.get_window(lib::kFloatLabel);
  if (!fl) return std::nullopt;
  auto m = fl->current_monitor();
  if (!m || !*m) return std::nullopt;
  return (*m)->position;
}

// The monitors, as the float window lists them. main thread.
std::optional<std::vector<fw::Monitor>> float_monitors(fw::AppHandle app) {
  auto fl = app.get_window(lib::kFloatLabel);
  if (!fl) return std::nullopt;
  auto list = fl->available_monitors();
  if (!list) return std::nullopt;
  return *list;
}

// Runs `f` on the main thread and waits for its answer; nullopt once the
// loop has ended.
template <class F>
auto ask_main(fw::AppHandle app, F f) -> std::optional<decltype(f())> {
  using R = decltype(f());
  auto answer = std::make_shared<std::promise<R>>();
  auto future = answer->get_future();
  if (!app.run_on_main_thread([answer, f = std::move(f)]() mutable { answer->set_value(f()); })) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended with the task unrun
  }
}

// The positions are logical points of the target monitor; they become
// pixels with that monitor's scale, not with the scale of the monitor the
// window is leaving (which would drop it short of a monitor of another scale).
void set_logical_on(const fw::Window& w, fw::LogicalPosition p, double scale) {
  if (auto physical = fw::Position::logical(p.x, p.y).to_physical(scale)) (void)w.set_position(fw::Position::physical(physical->x, physical->y));
}

void move_task(fw::AppHandle app, Move move) {
  if (auto fl = app.get_window(lib::kFloatLabel)) set_logical_on(*fl, move.float_position, move.scale);
  if (auto island = app.get_window(lib::kIslandLabel)) set_logical_on(*island, move.island_position, move.scale);
}

void poll_loop(lib::WeakApp weak, qv::Clock& clock) {
  pthread_setname_np(pthread_self(), "monitor-follow");
  clock.sleep_for(kFirstWait);
  std::optional<fw::PhysicalPosition> remembered;
  {
    auto held = weak.lock();
    if (!held) return;
    fw::AppHandle app = std::move(*held);
    // Window lookups are main-thread work here; the thread asks and waits.
    remembered = ask_main(app, [app] { return float_monitor_position(app); }).value_or(std::nullopt);
  }
  for (;;) {
    clock.sleep_for(kPeriod);
    auto held = weak.lock();
    if (!held) return;
    fw::AppHandle app = std::move(*held);
    // One visit to the main thread per poll: the Space task, and with it the
    // monitor list, read a moment before the pointer. An idle poll so wakes
    // the main thread once, and this thread waits for it at most once.
    using Monitors = std::optional<std::vector<fw::Monitor>>;
    auto answer = std::make_shared<std::promise<Monitors>>();
    auto listed = answer->get_future();
    if (!app.run_on_main_thread([app, answer] {
          space_task(app);
          answer->set_value(float_monitors(app));
        }))
      return;  // the loop has ended
    if (lib::IS_DRAGGING.load(std::memory_order_relaxed)) continue;
    config::Settings settings = config::load_settings();
    if (!settings.auto_follow_monitor) continue;
    auto pointer = platform::cg_event::pointer_location();
    if (!pointer) continue;
    Monitors monitors;
    try {
      monitors = listed.get();
    } catch (const std::future_error&) {
      return;  // the loop ended with the task unrun
    }
    if (!monitors) continue;
    auto monitor = monitor_under(*monitors, pointer->x, pointer->y);
    if (!monitor) continue;
    if (remembered && *remembered == monitor->position) continue;
    Move move = placement_on(*monitor, settings.float_edge, settings.float_position);
    (void)app.run_on_main_thread([app, move] { move_task(app, move); });
    remembered = monitor->position;
  }
}

}  // namespace

std::optional<fw::Monitor> monitor_under(const std::vector<fw::Monitor>& monitors, double px, double py) {
  for (const auto& m : monitors) {
    double s = m.scale_factor;
    double x0 = m.position.x / s, y0 = m.position.y / s;
    double w = m.size.width / s, h = m.size.height / s;
    if (x0 <= px && px < x0 + w && y0 <= py && py < y0 + h) return m;
  }
  return std::nullopt;
}

Move placement_on(const fw::Monitor& m, std::string_view edge, double position) {
  double s = m.scale_factor;
  double x0 = m.position.x / s, y0 = m.position.y / s;
  double w = m.size.width / s, h = m.size.height / s;
  return Move{lib::float_placement_logical(x0, y0, w, h, edge, position), {x0 + (w - 200) * 0.5, y0 + 5}, s};
}

void space_task(fw::AppHandle app) {
  auto& host = app.host();
  if (!appkit::is_main_thread(host)) return;
  for (const auto& w : appkit::windows(host)) {
    std::string title = appkit::title(host, w);
    if (title != lib::kMainTitle && title != lib::kIslandTitle) continue;
    if (!appkit::is_visible(host, w) || appkit::is_on_active_space(host, w)) continue;
    (void)appkit::set_collection_behavior(host, w, lib::kPanelCollectionBehavior);
    (void)appkit::order_front_regardless(host, w);
    if (auto origin = appkit::frame_origin(host, w)) (void)appkit::set_frame_origin(host, w, *origin);
  }
}

void start_monitor_follow(fw::AppHandle app, qv::Clock& clock) {
  try {
    std::thread(poll_loop, lib::WeakApp(app), std::ref(clock)).detach();
  } catch (const std::system_error& e) {
    qv::eprintln("Failed to spawn monitor-follow thread: {}", e.what());
  }
}

}  // namespace monitor_follow
