#include "src/setup.hpp"

#include "base/diag.hpp"
#include "framework/appkit.hpp"
#include "platform/audio_input.hpp"
#include "src/app_ref.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/deep_links.hpp"
#include "src/fn_key.hpp"
#include "src/grammar_monitor.hpp"
#include "src/launch_at_login.hpp"
#include "src/monitor_follow.hpp"
#include "src/tray.hpp"
#include "src/triggers.hpp"
#include "src/windows.hpp"

#include <atomic>
#include <memory>

namespace lib {

namespace {

void place_float(fw::AppHandle app) {
  auto fl = app.get_window(kFloatLabel);
  if (!fl) return;
  auto monitor = fl->current_monitor();
  if (monitor && *monitor) {
    config::Settings settings = config::load_settings();
    fw::PhysicalPosition p = float_placement(**monitor, settings.float_edge, settings.float_position);
    (void)fl->set_position(fw::Position::physical(p.x, p.y));
  }
  apply_nspanel_swizzle(app, kMainTitle);
  order_window_front(app, kMainTitle);
}

}  // namespace

qv::Result<void> setup(fw::AppHandle app, const SetupOptions& options) {
  // The audio library is opened in the background, so that the first
  // recording does not wait for it, once the first page has appeared:
  // opening it probes every device, and beside the start of the web
  // process it held the first window back by up to half a second.
  app.on_page_load([warmed = std::make_shared<std::atomic<bool>>(false)](fw::AppHandle, const std::string&) {
    if (!warmed->exchange(true)) platform::audio_input::warm_up();
  });
  // 1. An accessory application: no Dock icon, the tray is its face.
  if (fw::appkit::is_main_thread(app.host()))
    (void)fw::appkit::set_activation_policy(app.host(), fw::appkit::ActivationPolicy::Accessory);
  // 2. The global shortcut, registered once from the settings.
  register_hotkey(app);
  // 3. The Fn key.
  fn_key::start_fn_key_listener(app);
  // 4. Sign-in links.
  register_deep_link_handler(app);
  // 5. Launch at login, only ever switched on here.
  if (config::load_settings().launch_at_login) launch_at_login::apply(true);
  // 6. The float on its monitor edge, as a floating panel, in front.
  place_float(app);
  // 7. The island as a floating panel, still hidden.
  if (app.get_window(kIslandLabel)) apply_nspanel_swizzle(app, kIslandTitle);
  // 8. Space and monitor following.
  monitor_follow::start_monitor_follow(app, options.clock ? *options.clock : qv::monotonic_clock());
  // 9. The grammar monitor.
  grammar_monitor::start_grammar_monitor(app, options.grammar_clock ? *options.grammar_clock : qv::monotonic_clock());
  // 10. The float button's clicks.
  app.listen("float-icon-clicked", weak_listener(app, [](fw::AppHandle a, const fw::Event&) { toggle_recording(a); }));
  app.listen("float-icon-chat-clicked",
             weak_listener(app, [](fw::AppHandle a, const fw::Event&) { on_float_chat_clicked(a); }));
  app.listen("float-icon-right-clicked", weak_listener(app, [](fw::AppHandle, const fw::Event&) { open_website(); }));
  // 11, 12. The tray menu; a menu that cannot be made ends start-up.
  fw::MenuModel menu = tray_menu(config::load_settings().auto_paste);
  if (auto ok = fw::check_menu(menu); !ok) return ok;
  // 13. On the tray icon, when there is one.
  if (auto tray = app.tray_by_id(kTrayId)) {
    (void)tray->set_menu(menu);
    app.on_menu_event(on_tray_menu_event);
  }
  // 14. The record item follows the recording.
  listen_record_item(app);
  // 15. Never signed in: say so and open the sign-in page.
  if (!auth::has_auth_marker()) {
    auto record = app.menu_item("record");
    (void)record.set_text(std::string(kLoginRequired));
    (void)record.set_enabled(false);
    open_sign_in_page();
  }
  // 16. A sign-in enables the record item.
  listen_sign_in(app);
  return {};
}

}  // namespace lib
