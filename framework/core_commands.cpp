// The framework's own page commands: events, window queries and actions,
// application information. Components answer theirs themselves.

#include "framework/app_core.hpp"

#include <fmt/format.h>

#include <cmath>

namespace fw {

namespace {

// An absent monitor name becomes JSON null; position and size become nested objects with x/y and
// width/height members.
Json monitor_json(const Monitor& m) {
  return {{"name", m.name ? Json(*m.name) : Json(nullptr)},
          {"position", {{"x", m.position.x}, {"y", m.position.y}}},
          {"size", {{"width", m.size.width}, {"height", m.size.height}}},
          {"scaleFactor", m.scale_factor}};
}

// Resolves with the converted value on success, otherwise rejects with the error's message text.
template <class T>
void answer(const Resolver& r, const qv::Result<T>& result, std::function<Json(const T&)> to_json) {
  if (result)
    r.resolve(to_json(*result));
  else
    r.reject(result.error().message());
}

void answer_void(const Resolver& r, const qv::Result<void>& result) {
  if (result)
    r.resolve(nullptr);
  else
    r.reject(result.error().message());
}

// Absent and null both count as missing: a required key then rejects, an optional one just gives
// nullopt. On a non-string value the resolver has already been rejected, so callers that get
// nullopt for a required key return at once.
std::optional<std::string> string_arg(const InvokeRequest& req, const char* key, const Resolver& r, bool required) {
  auto it = req.args.find(key);
  if (it == req.args.end() || it->is_null()) {
    if (required) r.reject(invalid_argument_error(req.cmd, key, "missing required key"));
    return std::nullopt;
  }
  if (!it->is_string()) {
    r.reject(invalid_argument_error(req.cmd, key, "expected a string"));
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A numeric member of the object argument `v`, or nullopt.
std::optional<double> number_member(Json::const_iterator v, const Json& args, const char* key) {
  if (v == args.end() || !v->is_object()) return std::nullopt;
  auto m = v->find(key);
  if (m == v->end() || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// Returns true once the resolver has been answered, either way, and false when cmd is not an event
// command, leaving it unanswered.
bool event_command(AppHandle& app, const std::string& cmd, const InvokeRequest& req, const Resolver& r) {
  auto& core = *app.core();
  if (cmd == "listen") {
    auto event = string_arg(req, "event", r, true);
    if (!event) return true;
    auto h = req.args.find("handler");
    if (h == req.args.end() || !h->is_number_integer()) {
      r.reject(invalid_argument_error(req.cmd, "handler", "expected an integer"));
      return true;
    }
    if (!is_valid_event_name(*event)) {
      r.reject(fmt::format("invalid event name: {}", *event));
      return true;
    }
    // Id allocation and insertion share events_mu, so each listener gets a distinct id and
    // unlisten never sees a half-added entry; the entry records the requesting page (webview and
    // load) and the page's handler number.
    std::lock_guard lock(core.events_mu);
    EventId id = core.next_event_id++;
    core.page_listeners.push_back({id, *event, PageRef{req.webview, req.load}, h->get<int64_t>()});
    r.resolve(id);
    return true;
  }
  if (cmd == "unlisten") {
    auto id = req.args.find("eventId");
    // Only an unsigned integer is accepted, so a negative id is rejected rather than converted.
    if (id == req.args.end() || !id->is_number_unsigned()) {
      r.reject(invalid_argument_error(req.cmd, "eventId", "expected an integer"));
      return true;
    }
    EventId target = id->get<EventId>();
    {
      // A page can remove only its own listeners.
      std::lock_guard lock(core.events_mu);
      std::erase_if(core.page_listeners,
                    [&](const auto& l) { return l.id == target && l.page == PageRef{req.webview, req.load}; });
    }
    // Resolves even when nothing matched, so removing an unknown id or another page's id is not
    // reported as an error.
    r.resolve(nullptr);
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto event = string_arg(req, "event", r, true);
    if (!event) return true;
    // A missing payload is sent as JSON null; emit_to takes the same path as emit, through
    // app.emit.
    Json payload = req.args.contains("payload") ? req.args["payload"] : Json();
    answer_void(r, app.emit(*event, std::move(payload)));
    return true;
  }
  return false;
}

bool window_command(AppHandle& app, const std::string& cmd, const InvokeRequest& req, const Resolver& r) {
  Host& host = app.host();
  // A page acts on its own window only: its grants were checked for it.
  const std::string& label = req.window;

  // Each branch answers and then returns true through the comma operator.
  if (cmd == "hide") return answer_void(r, host.hide(label)), true;
  if (cmd == "show") return answer_void(r, host.show(label)), true;
  if (cmd == "close") return answer_void(r, host.close(label)), true;
  if (cmd == "set_focus") return answer_void(r, host.focus(label)), true;
  if (cmd == "start_dragging") return answer_void(r, host.start_dragging(label)), true;
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") return answer_void(r, host.toggle_maximize(label)), true;
  if (cmd == "is_visible") return answer<bool>(r, host.is_visible(label), [](const bool& v) { return Json(v); }), true;
  if (cmd == "is_maximized")
    return answer<bool>(r, host.is_maximized(label), [](const bool& v) { return Json(v); }), true;
  if (cmd == "title")
    return answer<std::string>(r, host.title(label), [](const std::string& v) { return Json(v); }), true;
  if (cmd == "scale_factor")
    return answer<double>(r, host.scale_factor(label), [](const double& v) { return Json(v); }), true;
  if (cmd == "outer_position" || cmd == "inner_position")
    return answer<PhysicalPosition>(r, host.outer_position(label),
                                    [](const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }),
           true;
  if (cmd == "inner_size" || cmd == "outer_size")
    return answer<PhysicalSize>(r, cmd == "inner_size" ? host.inner_size(label) : host.outer_size(label),
                                [](const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }),
           true;
  if (cmd == "current_monitor")
    return answer<std::optional<Monitor>>(
               r, host.current_monitor(label),
               [](const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }),
           true;
  // Monitor lists and the cursor position do not depend on the window label and are resolved
  // directly, never rejected.
  if (cmd == "primary_monitor") {
    auto m = host.primary_monitor();
    r.resolve(m ? monitor_json(*m) : Json(nullptr));
    return true;
  }
  if (cmd == "available_monitors") {
    Json out = Json::array();
    for (const auto& m : host.available_monitors()) out.push_back(monitor_json(m));
    r.resolve(out);
    return true;
  }
  if (cmd == "cursor_position") {
    auto p = host.cursor_position();
    r.resolve(Json{{"x", p.x}, {"y", p.y}});
    return true;
  }
  if (cmd == "set_position") {
    auto v = req.args.find("value");
    auto x = number_member(v, req.args, "x"), y = number_member(v, req.args, "y");
    // number_member gives nullopt when value is absent or not an object, so past this check v
    // points at an object and v->find is valid.
    if (!x || !y) return r.reject(invalid_argument_error(req.cmd, "value", "expected a position")), true;
    auto type = v->find("type");
    const bool named = type != v->end();
    // An omitted type means physical units; a present type must be the string Logical or Physical.
    if (named && !(type->is_string() && (*type == "Logical" || *type == "Physical")))
      return r.reject(invalid_argument_error(req.cmd, "value", "the unit is Physical or Logical")), true;
    bool logical = named && *type == "Logical";
    // Unlike the other actions, this one goes through the window object, so an unknown label is
    // rejected here with a window-not-found message.
    auto window = app.get_window(label);
    if (!window) return r.reject(fmt::format("window not found: {}", label)), true;
    answer_void(r, window->set_position(logical ? Position::logical(*x, *y) : Position{Position::Unit::Physical, *x, *y}));
    return true;
  }
  if (cmd == "set_size") {
    auto v = req.args.find("value");
    auto w = number_member(v, req.args, "width"), h = number_member(v, req.args, "height");
    // Non-finite width or height (NaN or infinity) is rejected before it reaches the host.
    if (!w || !h || !std::isfinite(*w) || !std::isfinite(*h))
      return r.reject(invalid_argument_error(req.cmd, "value", "expected a size")), true;
    answer_void(r, host.set_inner_size(label, {*w, *h}));
    return true;
  }
  return false;
}

// Only these four names are answered; they come from the immutable context or, for the framework
// version, from the QV_VERSION macro.
bool app_command(AppHandle& app, const std::string& cmd, const Resolver& r) {
  const Context& c = app.context();
  if (cmd == "version") return r.resolve(c.version), true;
  if (cmd == "name") return r.resolve(c.product_name), true;
  if (cmd == "identifier") return r.resolve(c.identifier), true;
  if (cmd == "framework_version") return r.resolve(QV_VERSION), true;
  return false;
}

}  // namespace

// Example: "plugin:window|hide" gives group "window" (taken from index 7, after the
// seven-character prefix, up to the bar) and cmd "hide". A name without the prefix or the bar, or
// with an unknown group, returns false unanswered.
bool handle_core_command(AppHandle& app, const InvokeRequest& req, const Resolver& resolver) {
  const std::string& full = req.cmd;
  size_t bar = full.find('|');
  if (bar == std::string::npos || !full.starts_with("plugin:")) return false;
  std::string group = full.substr(7, bar - 7);
  std::string cmd = full.substr(bar + 1);
  if (group == "event") return event_command(app, cmd, req, resolver);
  if (group == "window") return window_command(app, cmd, req, resolver);
  if (group == "app") return app_command(app, cmd, resolver);
  return false;
}

}  // namespace fw
