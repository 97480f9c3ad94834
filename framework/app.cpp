#include "framework/app_core.hpp"

#include "base/diag.hpp"
#include "base/text.hpp"
#include "framework/assets.hpp"
#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

extern char** environ;

namespace fw {

qv::Result<void> Component::init(AppHandle, const Json&) { return {}; }
bool Component::handle(AppHandle, const std::string&, const InvokeRequest&, const Resolver&) { return false; }

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- AppHandle: state ----

std::any* AppHandle::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : &it->second;
}

void AppHandle::missing_state(const char* type) {
  qv::eprintln("state not managed for type {}", type);
  std::abort();
}

// ---- AppHandle: events ----

qv::Result<void> AppHandle::emit(std::string_view event, Json payload) const {
  if (!is_valid_event_name(event)) return qv::fail(fmt::format("invalid event name: {}", event));
  if (core_->loop_ended.load()) return qv::fail("the event loop has ended");
  std::vector<std::pair<EventId, std::shared_ptr<std::function<void(const Event&)>>>> natives;
  std::vector<AppCore::PageListener> pages;
  {
    std::lock_guard lock(core_->events_mu);
    for (const auto& l : core_->native_listeners)
      if (l.event == event) natives.emplace_back(l.id, l.fn);
    for (const auto& l : core_->page_listeners)
      if (l.event == event) pages.push_back(l);
  }
  for (auto& [id, fn] : natives) {
    try {
      (*fn)(Event{std::string(event), payload, id});
    } catch (const std::exception& e) {
      qv::eprintln("listener of {} failed: {}", event, e.what());
    }
  }
  if (!pages.empty()) {
    std::weak_ptr<AppCore> weak = core_;
    auto deliver = [weak, pages = std::move(pages), name = std::string(event), payload]() {
      auto core = weak.lock();
      if (!core) return;
      for (const auto& l : pages) {
        Json msg = {{"kind", "event"}, {"handler", l.handler}, {"event", name}, {"id", l.id}, {"payload", payload}};
        core->host->deliver_to_page(l.page, msg.dump(-1, ' ', false, Json::error_handler_t::replace));
      }
    };
    if (!core_->host->post(std::move(deliver))) return qv::fail("the event loop has ended");
  }
  return {};
}

EventId AppHandle::listen(std::string event, std::function<void(const Event&)> handler) const {
  std::lock_guard lock(core_->events_mu);
  EventId id = core_->next_event_id++;
  core_->native_listeners.push_back({id, std::move(event), std::make_shared<std::function<void(const Event&)>>(std::move(handler))});
  return id;
}

void AppHandle::unlisten(EventId id) const {
  std::lock_guard lock(core_->events_mu);
  std::erase_if(core_->native_listeners, [id](const auto& l) { return l.id == id; });
  std::erase_if(core_->page_listeners, [id](const auto& l) { return l.id == id; });
}

// ---- AppHandle: windows, tray ----

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->host->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& l : core_->host->window_labels()) out.emplace_back(core_, l);
  return out;
}

qv::Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  if (auto ok = core_->host->create_window(config); !ok) return std::unexpected(ok.error());
  return Window(core_, config.label);
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  const auto& tray = core_->context.tray;
  if (!tray || tray->id != id) return std::nullopt;
  return TrayIcon(core_, std::string(id));
}

std::vector<Monitor> AppHandle::available_monitors() const { return core_->host->available_monitors(); }
std::optional<Monitor> AppHandle::primary_monitor() const { return core_->host->primary_monitor(); }
PhysicalPosition AppHandle::cursor_position() const { return core_->host->cursor_position(); }

void AppHandle::on_menu_event(std::function<void(AppHandle, const std::string&)> handler) const {
  std::lock_guard lock(core_->menu_mu);
  core_->menu_handlers.push_back(std::move(handler));
}

void AppHandle::on_page_load(std::function<void(AppHandle, const std::string&)> handler) const {
  std::lock_guard lock(core_->events_mu);
  core_->page_load_handlers.push_back(std::move(handler));
}

// ---- AppHandle: loop, runtime ----

qv::Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (core_->loop_ended.load() || !core_->host->post(std::move(task))) return qv::fail("the event loop has ended");
  return {};
}

bool AppHandle::on_main_thread() const { return core_->host->on_main_thread(); }
Runtime& AppHandle::runtime() const { return *core_->runtime; }
const Context& AppHandle::context() const { return core_->context; }
Host& AppHandle::host() const { return *core_->host; }

Component* AppHandle::component(std::string_view name) const {
  for (auto& c : core_->components)
    if (c->name() == name) return c.get();
  return nullptr;
}

void AppHandle::set_shortcut_handler(std::function<void(uint32_t, ShortcutState)> handler) const {
  std::lock_guard lock(core_->shortcut_mu);
  core_->shortcut_sink = std::move(handler);
}

void AppHandle::exit(int code) const { core_->host->quit(code); }

void AppHandle::restart() const {
  // The new instance starts only once this one's loop has ended, so that it
  // never hands itself over to an instance that is on its way out.
  core_->restart_requested.store(true);
  exit(0);
}

namespace {

// The executable's path as the process started. An installed update renames
// a new file over it, after which /proc/self/exe names the deleted old one;
// a restart must start the file now at this path.
const std::string& start_executable() {
  static const std::string path = [] {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, std::size_t(n)) : std::string();
  }();
  return path;
}
[[maybe_unused]] const bool start_executable_known = !start_executable().empty();

void spawn_replacement() {
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  std::string exe = start_executable();
  if (exe.empty()) {
    qv::eprintln("restart failed: the executable cannot be found");
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(exe.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The environment we were started with: what we set for ourselves is set again.
  std::vector<char*> env = platform::process::child_environment();
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
    qv::eprintln("restart failed: could not start {}", exe);
}

}  // namespace

// ---- page messages ----

namespace {

constexpr std::size_t kMaxNesting = 128;

// Reads a page's message once as a stream, before any value is built: the
// call id and command name at the top, whether an object repeats a key (a
// record must not silently lose one of two values), and whether it nests
// deeper than anything the bridge sends (copying or printing such a value
// would recurse past the main thread's stack).
struct MessageInspector : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::set<std::string>> objects;
  std::vector<std::string> keys;  // per open container: its current key ("" in arrays)
  std::size_t depth = 0;
  bool duplicate = false;
  // The first repeated key, and the argument it sits in (or is) when it
  // lies inside an object of `args`.
  std::string repeated_key;
  std::optional<std::string> repeated_in_arg;
  bool too_deep = false;
  bool top_is_object = false;
  std::string current_key;
  std::optional<int64_t> id;
  std::optional<std::string> cmd;

  bool at_top() const { return depth == 1 && !objects.empty(); }
  bool value() { return true; }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override {
    if (at_top() && current_key == "id") id = v;
    return value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (at_top() && current_key == "id" && v <= uint64_t(INT64_MAX)) id = int64_t(v);
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& v) override {
    if (at_top() && current_key == "cmd") cmd = v;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth == 0) top_is_object = true;
    if (++depth > kMaxNesting) {
      too_deep = true;
      return false;
    }
    objects.emplace_back();
    keys.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!objects.back().insert(k).second && !duplicate) {
      duplicate = true;
      repeated_key = k;
      if (depth >= 2 && keys[0] == "args") repeated_in_arg = depth == 2 ? k : keys[1];
    }
    keys.back() = k;
    if (depth == 1) current_key = k;
    return true;
  }
  bool end_object() override {
    objects.pop_back();
    keys.pop_back();
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (++depth > kMaxNesting) {
      too_deep = true;
      return false;
    }
    objects.emplace_back();  // keeps at_top() false inside arrays
    keys.emplace_back();
    return true;
  }
  bool end_array() override {
    objects.pop_back();
    keys.pop_back();
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

void AppHandle::handle_page_load(const PageRef& page) const {
  std::vector<std::function<void(AppHandle, const std::string&)>> handlers;
  {
    std::lock_guard lock(core_->events_mu);
    std::erase_if(core_->page_listeners,
                  [&](const auto& l) { return l.page.webview == page.webview && l.page.load != page.load; });
    if (page.load != 0) handlers = core_->page_load_handlers;
  }
  for (auto& h : handlers) h(*this, page.webview);
}

void AppHandle::handle_page_message(const PageRef& page, const std::string& window, Origin origin,
                                    const std::string& message) const {
  const std::string& webview = page.webview;
  if (origin != Origin::Local) {
    // Nothing of ours runs for it and it hears nothing back.
    if (core_->remote_noted != page)
      qv::eprintln("the messages of a page in {} that is not one of ours are ignored", webview);
    core_->remote_noted = page;
    return;
  }
  // A string cut inside a character arrives as a lone surrogate's escape,
  // which the JSON reader refuses: it stands for U+FFFD, as when the page
  // itself turns such a string into UTF-8.
  const std::optional<std::string> repaired = qv::json_lone_surrogates_replaced(message);
  const std::string& text = repaired ? *repaired : message;
  MessageInspector inspect;
  const bool parsed = nlohmann::json::sax_parse(text, &inspect);
  if (!inspect.top_is_object || !inspect.id) {
    // Without a readable id there is nobody to answer.
    qv::eprintln("malformed message from page {} ignored", webview);
    return;
  }
  const int64_t call_id = *inspect.id;
  std::weak_ptr<AppCore> weak = core_;
  Resolver resolver([weak, page, call_id](bool ok, Json value) {
    auto core = weak.lock();
    if (!core) return;
    Json answer = {{"kind", "response"}, {"id", call_id}, {"ok", ok}};
    answer[ok ? "value" : "error"] = std::move(value);
    std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Only to the load that asked: a page loaded since must not take an
    // answer meant for its predecessor (its call ids start over).
    if (core->host->on_main_thread())
      core->host->deliver_to_page(page, std::move(text));
    else
      core->host->post([weak, page, text = std::move(text)]() mutable {
        if (auto c = weak.lock()) c->host->deliver_to_page(page, std::move(text));
      });
  });
  if (inspect.too_deep) return resolver.reject("malformed call: the message nests too deeply");
  // The id was read before the text went wrong: the call still gets its one answer.
  if (!parsed) return resolver.reject("malformed call: the message is not JSON");
  if (!inspect.cmd) return resolver.reject("malformed call: no command name");
  // The page's own names, clipped: a message of any size must not make an
  // answer of the same size.
  const std::string repeated = qv::clip_peer_text(inspect.repeated_key, 200);
  if (inspect.duplicate && inspect.repeated_in_arg)
    return resolver.reject(invalid_argument_error(qv::clip_peer_text(*inspect.cmd, 200),
                                                  qv::clip_peer_text(*inspect.repeated_in_arg, 200),
                                                  fmt::format("duplicate key `{}`", repeated)));
  if (inspect.duplicate)
    return resolver.reject(fmt::format("invalid args for command `{}`: an object repeats the key `{}`",
                                       qv::clip_peer_text(*inspect.cmd, 200), repeated));

  Json msg = Json::parse(text, nullptr, false);
  InvokeRequest req;
  req.cmd = *inspect.cmd;
  if (auto args = msg.find("args"); args != msg.end()) req.args = std::move(*args);
  req.window = window;
  req.webview = webview;
  req.load = page.load;
  req.origin = origin;

  AppHandle self(core_);
  try {
    if (req.cmd.starts_with("plugin:")) {
      if (auto allowed = core_->authority.check(req.cmd, window, webview, origin); !allowed)
        return resolver.reject(allowed.error());
      if (handle_core_command(self, req, resolver)) return;
      size_t bar = req.cmd.find('|');
      if (bar != std::string::npos) {
        std::string name = req.cmd.substr(7, bar - 7);
        std::string command = req.cmd.substr(bar + 1);
        if (Component* c = component(name); c && c->handle(self, command, req, resolver)) return;
      }
      return resolver.reject(unknown_command_error(req.cmd));
    }
    // The application's commands are open to every window of ours (a page
    // loaded from elsewhere never got this far).
    if (core_->invoke && core_->invoke(self, req, resolver)) return;
    resolver.reject(unknown_command_error(req.cmd));
  } catch (const std::exception& e) {
    // A body's or a reader's surprise is the call's failure, never the process's.
    resolver.reject(e.what());
  }
}

void AppHandle::handle_menu_item(const std::string& item_id) const {
  std::vector<std::function<void(AppHandle, const std::string&)>> handlers;
  std::optional<MenuItemModel> flipped;
  {
    std::lock_guard lock(core_->menu_mu);
    auto it = core_->menu_items.find(item_id);
    // A disabled item does nothing, whoever sends the click: a tray host
    // over D-Bus can send one for any item.
    if (it != core_->menu_items.end() && !it->second.model.enabled) return;
    // A check item changes state before anyone hears of the click.
    if (it != core_->menu_items.end() && it->second.model.kind == MenuItemModel::Kind::Check) {
      it->second.model.checked = !it->second.model.checked;
      flipped = it->second.model;
    }
    handlers = core_->menu_handlers;
  }
  if (flipped) (void)core_->host->update_menu_item(*flipped);
  for (auto& h : handlers) h(*this, item_id);
}

// ---- Window ----

qv::Result<void> Window::show() const { return core_->host->show(label_); }
qv::Result<void> Window::hide() const { return core_->host->hide(label_); }
qv::Result<void> Window::set_focus() const { return core_->host->focus(label_); }
qv::Result<void> Window::close() const { return core_->host->close(label_); }
qv::Result<void> Window::set_position(Position p) const {
  auto scale = core_->host->scale_factor(label_);
  if (!scale) return std::unexpected(scale.error());
  auto physical = p.to_physical(*scale);
  if (!physical) return qv::fail("window position out of range");
  return core_->host->set_position(label_, *physical);
}
qv::Result<void> Window::set_size(LogicalSize s) const { return core_->host->set_inner_size(label_, s); }
qv::Result<PhysicalPosition> Window::outer_position() const { return core_->host->outer_position(label_); }
qv::Result<PhysicalSize> Window::inner_size() const { return core_->host->inner_size(label_); }
qv::Result<PhysicalSize> Window::outer_size() const { return core_->host->outer_size(label_); }
qv::Result<bool> Window::is_visible() const { return core_->host->is_visible(label_); }
qv::Result<std::string> Window::title() const { return core_->host->title(label_); }
qv::Result<double> Window::scale_factor() const { return core_->host->scale_factor(label_); }
qv::Result<std::optional<Monitor>> Window::current_monitor() const { return core_->host->current_monitor(label_); }
qv::Result<std::vector<Monitor>> Window::available_monitors() const {
  if (!core_->host->has_window(label_)) return qv::fail(fmt::format("window not found: {}", label_));
  return core_->host->available_monitors();
}
qv::Result<void> Window::start_dragging() const { return core_->host->start_dragging(label_); }

// ---- Tray and menu items ----

qv::Result<void> check_menu(const MenuModel& menu) {
  std::set<std::string_view> ids;
  for (const auto& item : menu.items) {
    if (item.kind == MenuItemModel::Kind::Separator) continue;
    if (item.id.empty()) return qv::fail("failed to create menu item: an item needs an id");
    if (item.text.empty()) return qv::fail(fmt::format("failed to create menu item {}: no text", item.id));
    if (!ids.insert(item.id).second) return qv::fail(fmt::format("failed to create menu item {}: the id is used twice", item.id));
  }
  return {};
}

qv::Result<void> TrayIcon::set_menu(const MenuModel& menu) const {
  if (auto ok = check_menu(menu); !ok) return ok;
  std::map<std::string, AppCore::MenuEntry> items;
  for (const auto& item : menu.items)
    if (item.kind != MenuItemModel::Kind::Separator) items.emplace(item.id, AppCore::MenuEntry{id_, item});
  if (auto ok = core_->host->set_tray_menu(id_, menu); !ok) return ok;
  std::lock_guard lock(core_->menu_mu);
  std::erase_if(core_->menu_items, [&](const auto& kv) { return kv.second.tray == id_; });
  core_->menu_items.merge(items);
  return {};
}

qv::Result<void> TrayIcon::set_tooltip(std::string tooltip) const { return core_->host->set_tray_tooltip(id_, tooltip); }

qv::Result<void> MenuItem::update(std::function<void(MenuItemModel&)> change) const {
  MenuItemModel model;
  {
    std::lock_guard lock(core_->menu_mu);
    auto it = core_->menu_items.find(id_);
    if (it == core_->menu_items.end()) return qv::fail(fmt::format("menu item not found: {}", id_));
    change(it->second.model);
    model = it->second.model;
  }
  if (core_->host->on_main_thread()) return core_->host->update_menu_item(model);
  std::weak_ptr<AppCore> weak = core_;
  if (!core_->host->post([weak, model] {
        if (auto c = weak.lock()) (void)c->host->update_menu_item(model);
      }))
    return qv::fail("the event loop has ended");
  return {};
}

qv::Result<void> MenuItem::set_text(std::string text) const {
  return update([&](MenuItemModel& m) { m.text = text; });
}
qv::Result<void> MenuItem::set_enabled(bool enabled) const {
  return update([&](MenuItemModel& m) { m.enabled = enabled; });
}
qv::Result<void> MenuItem::set_checked(bool checked) const {
  return update([&](MenuItemModel& m) { m.checked = checked; });
}
qv::Result<MenuItemModel> MenuItem::get() const {
  std::lock_guard lock(core_->menu_mu);
  auto it = core_->menu_items.find(id_);
  if (it == core_->menu_items.end()) return qv::fail(fmt::format("menu item not found: {}", id_));
  return it->second.model;
}

// ---- App ----

int App::run() {
  std::weak_ptr<AppCore> weak = core_;
  HostCallbacks cb;
  cb.on_ready = [weak] {
    auto core = weak.lock();
    if (!core) return;
    AppHandle app(core);
    for (const auto& w : core->context.windows)
      if (auto ok = core->host->create_window(w); !ok) qv::eprintln("failed to create window {}: {}", w.label, ok.error().message());
    if (core->context.tray) {
      const auto& t = *core->context.tray;
      TrayConfig tc{t.id, t.icon_rgba, t.icon_width, t.icon_height, t.tooltip, t.icon_as_template, t.menu_on_left_click};
      if (auto ok = core->host->create_tray(tc); !ok) qv::eprintln("failed to create tray icon {}: {}", t.id, ok.error().message());
    }
    if (core->setup) {
      qv::Result<void> ok;
      try {
        ok = core->setup(app);
      } catch (const std::exception& e) {
        ok = qv::fail(e.what());
      }
      if (!ok) {
        qv::eprintln("error while setting up the application: {}", ok.error().message());
        core->host->quit(1);
      }
    }
  };
  cb.on_page_message = [weak](const PageRef& page, const std::string& window, Origin origin, std::string message) {
    if (auto core = weak.lock()) AppHandle(core).handle_page_message(page, window, origin, message);
  };
  cb.on_page_load = [weak](const PageRef& page) {
    if (auto core = weak.lock()) AppHandle(core).handle_page_load(page);
  };
  cb.on_menu_item = [weak](const std::string& id) {
    if (auto core = weak.lock()) AppHandle(core).handle_menu_item(id);
  };
  cb.on_shortcut = [weak](uint32_t id, ShortcutState state) {
    auto core = weak.lock();
    if (!core) return;
    std::function<void(uint32_t, ShortcutState)> sink;
    {
      std::lock_guard lock(core->shortcut_mu);
      sink = core->shortcut_sink;
    }
    if (sink) sink(id, state);
  };
  cb.serve_asset = [weak](std::string_view url) -> std::optional<AssetResponse> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    return serve_asset(core->context.assets, url, core->context.csp);
  };
  core_->host->set_callbacks(std::move(cb));
  int code = core_->host->run();
  core_->loop_ended.store(true);
  if (core_->restart_requested.load()) spawn_replacement();
  return code;
}

App::~App() {
  // Let running tasks finish (what they post now fails cleanly) while this
  // thread still holds the application, so it is never released on a worker.
  if (core_ && core_->runtime) core_->runtime->shutdown();
}

// ---- Builder ----

struct Builder::Parts {
  std::vector<std::unique_ptr<Component>> components;
  std::unordered_map<std::type_index, std::any> states;
  InvokeHandler invoke;
  SetupRoutine setup;
  std::size_t runtime_threads = 0;
  bool built = false;
};

Builder::Builder() : parts_(std::make_shared<Parts>()) {}

Builder& Builder::plugin(std::unique_ptr<Component> component) {
  parts_->components.push_back(std::move(component));
  return *this;
}
void Builder::add_state(std::type_index type, std::any value) {
  // One instance per type: the first registration stays.
  parts_->states.emplace(type, std::move(value));
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupRoutine routine) {
  parts_->setup = std::move(routine);
  return *this;
}
Builder& Builder::runtime_threads(std::size_t threads) {
  parts_->runtime_threads = threads;
  return *this;
}

qv::Result<App> Builder::build(Context context, std::unique_ptr<Host> host) {
  if (parts_->built) return qv::fail("the builder was used already");
  parts_->built = true;
  if (!is_semver(context.version)) return qv::fail(fmt::format("invalid version: {}", context.version));
  if (!host) host = make_default_host();
  if (!host) return qv::fail("no window-system host available");
  auto core = std::make_shared<AppCore>();
  core->authority = Authority(context.permissions);
  core->context = std::move(context);
  core->host = std::move(host);
  core->runtime = std::make_unique<Runtime>(parts_->runtime_threads, "async-worker");
  core->components = std::move(parts_->components);
  core->states = std::move(parts_->states);
  core->invoke = std::move(parts_->invoke);
  core->setup = std::move(parts_->setup);
  AppHandle app(core);
  for (auto& c : core->components) {
    Json config = core->context.plugins.contains(c->name()) ? core->context.plugins[c->name()] : Json();
    if (auto ok = c->init(app, config); !ok)
      return qv::fail(ok.error(), fmt::format("failed to initialise the {} component: {}", c->name(), ok.error().message()));
  }
  return App(core);
}

bool is_semver(std::string_view v) {
  // MAJOR.MINOR.PATCH with optional -pre and +build, numbers without leading zeros.
  size_t i = 0;
  auto number = [&]() {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    return !(v[start] == '0' && i - start > 1);
  };
  auto ident_list = [&]() {
    size_t start = i;
    while (i < v.size() && v[i] != '+') {
      char c = v[i];
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
      if (!ok) return false;
      ++i;
    }
    std::string_view part = v.substr(start, i - start);
    return !part.empty() && part.front() != '.' && part.back() != '.' && part.find("..") == std::string_view::npos;
  };
  if (!number() || i >= v.size() || v[i++] != '.' || !number() || i >= v.size() || v[i++] != '.' || !number())
    return false;
  if (i < v.size() && v[i] == '-') {
    ++i;
    if (!ident_list()) return false;
  }
  if (i < v.size() && v[i] == '+') {
    ++i;
    size_t start = i;
    while (i < v.size()) {
      char c = v[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.')) return false;
      ++i;
    }
    if (i == start) return false;
  }
  return i == v.size();
}

}  // namespace fw
