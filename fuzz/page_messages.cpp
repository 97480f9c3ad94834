// A page's bridge messages through the dispatcher, with the permission
// authority of the real application definition in front of the framework's
// commands, on the headless host. Application commands are stand-ins with
// argument readers of every kind, so nothing leaves the process.

#include "framework/commands.hpp"
#include "framework/permissions.hpp"
#include "fuzz/fuzz_input.hpp"
#include "tests/support/test_app.hpp"

#include <memory>

namespace {

fw::CommandTable stand_in_commands() {
  fw::CommandTable t;
  t.sync("sync_none", {}, []() -> fw::CommandResult { return fw::Json(nullptr); });
  t.async("async_text", {"text", "voice"}, [](std::string text, std::optional<std::string> voice) -> fw::CommandResult {
    return fw::Json(text + voice.value_or(""));
  });
  t.sync("drag", {"dx", "dy"}, [](double dx, double dy) -> fw::CommandResult { return fw::Json(dx + dy); });
  t.async("upload", {"audio"}, [](std::vector<uint8_t> audio) -> fw::CommandResult { return fw::Json(audio.size()); });
  t.async("flag", {"on", "count"}, [](bool on, int64_t count) -> fw::CommandResult { return fw::Json(on ? count : 0); });
  t.async("fails", {}, []() -> fw::CommandResult { return std::unexpected("Failed to do the thing"); });
  return t;
}

const fw::Context& context() {
  static const fw::Context c = fw::generate_context();
  return c;
}

std::unique_ptr<qv::testing::TestApp> make_app() {
  auto table = std::make_shared<fw::CommandTable>(stand_in_commands());
  return std::make_unique<qv::testing::TestApp>(
      [table](fw::Builder& b) {
        b.invoke_handler([table](fw::AppHandle& app, const fw::InvokeRequest& req, const fw::Resolver& r) {
          return table->dispatch(app, req, r);
        });
      },
      context());
}

const fw::Authority& authority() {
  static const fw::Authority a(context().permissions);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<qv::testing::TestApp> app;
  static size_t calls = 0;
  // A fresh application now and then: listeners a page registers add up.
  if (!app || ++calls % 5000 == 0) {
    app.reset();
    app = make_app();
  }
  if (size == 0) return 0;
  static const char* const kLabels[] = {"main", "island", "float", "float-webview", "elsewhere"};
  const std::string label = kLabels[data[0] % 5];
  const fw::Origin origin = (data[0] & 0x80) ? fw::Origin::Remote : fw::Origin::Local;
  const std::string_view message = qv::fuzz::text(data + 1, size - 1);

  app->host().page_post(label, std::string(message), origin);
  qv::fuzz::require(app->host().flush(), "the loop keeps running");
  app->host().clear_page_inboxes();

  auto parts = qv::fuzz::pieces(message, 3);
  (void)authority().check(parts[0], parts[1], parts[2], origin);
  (void)fw::glob_match(parts[0], parts[1]);
  return 0;
}
