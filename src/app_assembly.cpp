#include "src/app_assembly.hpp"

#include "src/audio.hpp"
#include "src/commands.hpp"

namespace lib {

qv::Result<void> assemble(fw::Builder& builder) {
  builder.manage(audio::AudioState());
  auto table = std::make_shared<fw::CommandTable>(command_table());
  builder.invoke_handler([table](fw::AppHandle& app, const fw::InvokeRequest& req, const fw::Resolver& resolver) {
    return table->dispatch(app, req, resolver);
  });
  return {};
}

}  // namespace lib
