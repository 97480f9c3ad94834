#include "src/app_assembly.hpp"

#include "framework/global_shortcut.hpp"
#include "framework/process_component.hpp"
#include "framework/shell.hpp"
#include "framework/updater.hpp"
#include "src/audio.hpp"
#include "src/commands.hpp"
#include "src/setup.hpp"

namespace lib {

qv::Result<void> assemble(fw::Builder& builder, std::shared_ptr<fw::DeepLinkListener> deep_link_listener) {
  builder.plugin(std::make_unique<fw::ShellComponent>());
  builder.plugin(std::make_unique<fw::DeepLinkComponent>(std::move(deep_link_listener)));
  builder.plugin(std::make_unique<fw::ProcessComponent>());
  builder.plugin(std::make_unique<fw::UpdaterComponent>(fw::UpdaterOptions{}));
  // Components exist only from the build on, so the shortcut component is
  // added here without a handler; the set-up routine gives it the dictation
  // handler and registers the shortcut from the settings.
  builder.plugin(std::make_unique<fw::GlobalShortcutComponent>(nullptr));
  builder.manage(audio::AudioState());
  auto table = std::make_shared<fw::CommandTable>(command_table());
  builder.invoke_handler([table](fw::AppHandle& app, const fw::InvokeRequest& req, const fw::Resolver& resolver) {
    return table->dispatch(app, req, resolver);
  });
  builder.setup([](fw::AppHandle app) { return setup(app); });
  return {};
}

}  // namespace lib
