/*
 * Keeps the system-wide shortcuts the host has granted, and turns the host's events back into
 * calls of one handler. A map keyed by each shortcut's id records what is held. It sits under a
 * mutex in a separately owned Shared block, next to that handler. init installs a receiver that
 * holds only weak references to the application core and to that block, so an event arriving after
 * either is gone is ignored. The page commands made in the constructor call the same methods that
 * native callers use.
 */
#include "framework/global_shortcut.hpp"

#include "base/diag.hpp"

#include <map>
#include <mutex>

namespace fw {

namespace hk = platform::hotkey;

// Kept apart from the component so the receiver installed in the
// application can outlive it safely.
struct GlobalShortcutComponent::Shared {
  // Guards both handler and registered. It is held only for lookups and copies, never across a
  // host call or a call of the handler.
  mutable std::mutex mu;
  ShortcutHandler handler;
  std::map<uint32_t, hk::Shortcut> registered;  // by Shortcut::id(), the host's id too
};

GlobalShortcutComponent::GlobalShortcutComponent(ShortcutHandler handler) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  // These lambdas capture this, so the command table must not outlive the component. Each returns
  // null on success, or the error's message as the command's failure.
  commands_.sync("plugin:global-shortcut|register", {"shortcut"}, [this](AppHandle app, std::string text) -> CommandResult {
    if (auto ok = register_text(app, text); !ok) return std::unexpected(ok.error().message());
    return nullptr;
  });
  commands_.sync("plugin:global-shortcut|unregister", {"shortcut"}, [this](AppHandle app, std::string text) -> CommandResult {
    auto s = hk::parse(text);
    if (!s) return std::unexpected(s.error().message());
    if (auto ok = unregister_shortcut(app, *s); !ok) return std::unexpected(ok.error().message());
    return nullptr;
  });
  commands_.sync("plugin:global-shortcut|is_registered", {"shortcut"}, [this](std::string text) -> CommandResult {
    auto s = hk::parse(text);
    if (!s) return std::unexpected(s.error().message());
    return is_registered(*s);
  });
  commands_.sync("plugin:global-shortcut|unregister_all", {}, [this](AppHandle app) -> CommandResult {
    unregister_all(app);
    return nullptr;
  });
}

qv::Result<void> GlobalShortcutComponent::init(AppHandle app, const Json&) {
  std::weak_ptr<AppCore> weak_core = app.core();
  std::weak_ptr<Shared> weak = shared_;
  app.set_shortcut_handler([weak_core, weak](uint32_t id, ShortcutState state) {
    auto core = weak_core.lock();
    auto shared = weak.lock();
    if (!core || !shared) return;
    // The handler and the shortcut are copied under the lock, and the handler runs after the lock
    // is released. So a handler may register, unregister or replace the handler without blocking
    // on mu.
    ShortcutHandler handler;
    hk::Shortcut shortcut;
    {
      std::lock_guard lock(shared->mu);
      auto it = shared->registered.find(id);
      // A late event of a shortcut just unregistered is dropped.
      if (it == shared->registered.end()) return;
      shortcut = it->second;
      handler = shared->handler;
    }
    if (handler) handler(AppHandle(core), shortcut, state);
  });
  return {};
}

bool GlobalShortcutComponent::handle(AppHandle app, const std::string&, const InvokeRequest& req,
                                     const Resolver& resolver) {
  return commands_.dispatch(app, req, resolver);
}

void GlobalShortcutComponent::set_handler(ShortcutHandler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->handler = std::move(handler);
}

qv::Result<void> GlobalShortcutComponent::register_shortcut(AppHandle app, const hk::Shortcut& shortcut) {
  const std::string text = hk::format(shortcut);
  // Refuses a shortcut with no key, a key without a name, or any modifier bit outside
  // modifier::all, before the host ever sees it.
  if (shortcut.key == hk::Key::None || hk::key_name(shortcut.key).empty() || (shortcut.modifiers & ~hk::modifier::all))
    return qv::fail(fmt::format("invalid shortcut {}", text));
  {
    std::lock_guard lock(shared_->mu);
    // Checked before asking the host, so a duplicate is refused without a second grab of the same
    // keys.
    if (shared_->registered.count(shortcut.id())) return qv::fail(fmt::format("shortcut {} is already registered", text));
  }
  ShortcutSpec spec{shortcut.modifiers, static_cast<uint32_t>(shortcut.key), text};
  // Recorded only after the host accepted the grab. On failure the map is unchanged and the host's
  // error is kept as the cause.
  if (auto ok = app.host().register_shortcut(shortcut.id(), spec); !ok)
    return qv::fail(ok.error(), fmt::format("failed to register shortcut {}: {}", text, ok.error().message()));
  std::lock_guard lock(shared_->mu);
  shared_->registered[shortcut.id()] = shortcut;
  return {};
}

qv::Result<void> GlobalShortcutComponent::register_text(AppHandle app, std::string_view text) {
  auto s = hk::parse(text);
  if (!s) return std::unexpected(s.error());
  return register_shortcut(app, *s);
}

qv::Result<void> GlobalShortcutComponent::unregister_shortcut(AppHandle app, const hk::Shortcut& shortcut) {
  {
    std::lock_guard lock(shared_->mu);
    // Erasing before the host call means events still in flight for this id find no entry and are
    // dropped.
    if (!shared_->registered.erase(shortcut.id()))
      return qv::fail(fmt::format("shortcut {} is not registered", hk::format(shortcut)));
  }
  return app.host().unregister_shortcut(shortcut.id());
}

void GlobalShortcutComponent::unregister_all(AppHandle app) {
  std::map<uint32_t, hk::Shortcut> all;
  {
    std::lock_guard lock(shared_->mu);
    // Swapping empties the map at once under the lock. The host calls then run unlocked, and one
    // failure is logged without stopping the rest.
    all.swap(shared_->registered);
  }
  for (const auto& [id, s] : all)
    if (auto ok = app.host().unregister_shortcut(id); !ok)
      qv::eprintln("failed to unregister shortcut {}: {}", hk::format(s), ok.error().message());
}

bool GlobalShortcutComponent::is_registered(const hk::Shortcut& shortcut) const {
  std::lock_guard lock(shared_->mu);
  return shared_->registered.count(shortcut.id()) != 0;
}

std::vector<hk::Shortcut> GlobalShortcutComponent::registered() const {
  std::lock_guard lock(shared_->mu);
  std::vector<hk::Shortcut> out;
  for (const auto& [id, s] : shared_->registered) out.push_back(s);
  return out;
}

}  // namespace fw
