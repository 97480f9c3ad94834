// The application object on the headless host: command dispatch, the event
// bus, windows and monitors, the tray menu, the main-thread queue.

#include "framework/app_core.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

using fw::Json;
using qv::testing::TestApp;

namespace {

// body_runs counts command bodies that actually ran; a count of zero shows that a refusal happened
// before any body started.
struct Probe {
  std::thread::id main_id;
  std::atomic<int> body_runs{0};
};

// Builds one table shared by the dispatch tests. The key list given with each command names the
// argument keys in the order of the body's parameters. Every body except "fails" bumps body_runs.
fw::CommandTable probe_table(std::shared_ptr<Probe> probe) {
  fw::CommandTable t;
  // A sync body receives the AppHandle and reports whether it runs on the main thread.
  t.sync("where_sync", {}, [probe](fw::AppHandle app) -> fw::CommandResult {
    probe->body_runs++;
    return Json(app.on_main_thread());
  });
  // Runtime::current() is non-null only on runtime workers, so true here shows the async body ran
  // on the runtime.
  t.async("where_async", {}, [probe]() -> fw::CommandResult {
    probe->body_runs++;
    return Json(fw::Runtime::current() != nullptr);
  });
  // Sums the two numbers, so dx 2.5 and dy 1 give 3.5.
  t.sync("drag", {"dx", "dy"}, [probe](double dx, double dy) -> fw::CommandResult {
    probe->body_runs++;
    return Json(dx + dy);
  });
  // Each JSON element must be an integer from 0 to 255 to become a byte; the answer is the byte
  // count.
  t.async("upload", {"audio"}, [probe](std::vector<uint8_t> audio) -> fw::CommandResult {
    probe->body_runs++;
    return Json(audio.size());
  });
  // voice is optional: null or a missing key both become "none", so "hi" gives "hi/none".
  t.async("speak", {"text", "voice"},
          [probe](std::string text, std::optional<std::string> voice) -> fw::CommandResult {
            probe->body_runs++;
            return Json(text + "/" + voice.value_or("none"));
          });
  // The unexpected string becomes the page's error text unchanged.
  t.async("fails", {}, []() -> fw::CommandResult { return std::unexpected("Failed to do the thing"); });
  return t;
}

// The table sits in a shared_ptr so that the handler lambda keeps it alive for as long as the app
// holds the handler. The handler returns whatever dispatch returns.
std::unique_ptr<TestApp> app_with_table(std::shared_ptr<Probe> probe) {
  auto table = std::make_shared<fw::CommandTable>(probe_table(probe));
  return std::make_unique<TestApp>([table](fw::Builder& b) {
    b.invoke_handler([table](fw::AppHandle& app, const fw::InvokeRequest& req, const fw::Resolver& r) {
      return table->dispatch(app, req, r);
    });
  });
}

}  // namespace

// page_invoke answers with an object holding ok and either value or error; both probes must report
// true.
TEST(Dispatch, SyncBodiesRunOnTheMainThreadAndAsyncOnesOnTheRuntime) {
  auto probe = std::make_shared<Probe>();
  auto app = app_with_table(probe);
  EXPECT_EQ(app->page_invoke("float", "where_sync")["value"], true);
  EXPECT_EQ(app->page_invoke("float", "where_async")["value"], true);
}

// Each case builds a fresh app and probe, so the zero body_runs check for a refused case cannot be
// masked by an earlier case.
TEST(Dispatch, ArgumentsAreReadAndRefusedBeforeTheBodyRuns) {
  struct Case {
    const char* cmd;
    Json args;
    bool ok;
    Json value;
    const char* error_part;
  };
  // A string "2" is not coerced to a number. An array in place of the argument object is refused
  // at its first key, dx. For upload, 256, -1 and 1.5 each fall outside the byte range or are not
  // integers.
  const Case cases[] = {
      {"drag", {{"dx", 2.5}, {"dy", 1}}, true, 3.5, ""},
      {"drag", {{"dx", "2"}, {"dy", 1}}, false, nullptr, "`dx` for command `drag`"},
      {"drag", {{"dx", 1}}, false, nullptr, "`dy` for command `drag`"},
      {"drag", Json::array(), false, nullptr, "`dx`"},
      {"upload", {{"audio", {0, 255, 7}}}, true, 3, ""},
      {"upload", {{"audio", {0, 256}}}, false, nullptr, "`audio` for command `upload`"},
      {"upload", {{"audio", {-1}}}, false, nullptr, "`audio`"},
      {"upload", {{"audio", {1.5}}}, false, nullptr, "`audio`"},
      {"speak", {{"text", "hi"}, {"voice", nullptr}}, true, "hi/none", ""},
      {"speak", {{"text", "hi"}}, true, "hi/none", ""},  // a "T or null" argument left out is null
      {"speak", {{"text", "hi"}, {"voice", "Alex"}}, true, "hi/Alex", ""},
      {"speak", {{"text", "hi"}, {"voice", 3}}, false, nullptr, "`voice`"},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<Probe>();
    auto app = app_with_table(probe);
    Json answer = app->page_invoke("float", c.cmd, c.args);
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(answer["ok"], c.ok);
    if (c.ok) {
      EXPECT_EQ(answer["value"], c.value);
    } else {
      // Only a fragment of the error is checked. It names the offending key and, where given, the
      // command.
      EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos) << answer.dump();
      EXPECT_EQ(probe->body_runs.load(), 0);
    }
  }
}

TEST(Dispatch, UnknownNamesAreComparedExactly) {
  auto probe = std::make_shared<Probe>();
  auto app = app_with_table(probe);
  // Case, surrounding spaces, a prefix and a trailing newline each make a different, unknown name,
  // and the error must equal unknown_command_error for exactly that text.
  for (const char* name : {"Drag", "drag ", " drag", "dra", "drag\n"}) {
    Json answer = app->page_invoke("float", name, {{"dx", 1}, {"dy", 1}});
    EXPECT_EQ(answer["ok"], false) << name;
    EXPECT_EQ(answer["error"], fw::unknown_command_error(name)) << name;
  }
  // Framework names are checked against the permission table first.
  for (const char* name : {"plugin:nothing|here", "plugin:event|nope"})
    EXPECT_EQ(app->page_invoke("float", name)["ok"], false) << name;
  // None of the refused calls reached a body.
  EXPECT_EQ(probe->body_runs.load(), 0);
}

// The raw text is posted directly because a Json object cannot hold the same key twice, so
// page_invoke could not send a repeated dx.
TEST(Dispatch, AnArgumentObjectThatRepeatsAKeyIsRefused) {
  auto probe = std::make_shared<Probe>();
  auto app = app_with_table(probe);
  Json answers = Json::array();
  // The receiver is installed on the main thread, through on_main, before anything is posted.
  app->on_main([&] {
    app->host().set_page_receiver("float", [&](const std::string& text) { answers.push_back(Json::parse(text)); });
  });
  // Id 5 repeats dx and must be refused; id 6 is valid and must run. That leaves exactly one body
  // run.
  app->host().page_post("float", R"({"id":5,"cmd":"drag","args":{"dx":1,"dy":2,"dx":3}})");
  app->host().page_post("float", R"({"id":6,"cmd":"drag","args":{"dx":1,"dy":2}})");
  // flush processes both posted calls before the answers are counted.
  ASSERT_TRUE(app->host().flush());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_NE(answers[0]["error"].get<std::string>().find("`drag`"), std::string::npos);
  EXPECT_EQ(answers[1]["ok"], true);
  EXPECT_EQ(probe->body_runs.load(), 1);
}

// The raw inbox text is checked, not a parsed Json, because the field order shows only in the
// serialized answer. zeta, alpha and mid must appear as the body built them, not sorted.
TEST(Dispatch, RecordsKeepTheirFieldOrder) {
  fw::CommandTable t;
  t.async("record", {}, []() -> fw::CommandResult { return Json{{"zeta", 1}, {"alpha", 2}, {"mid", 3}}; });
  auto table = std::make_shared<fw::CommandTable>(std::move(t));
  TestApp app([table](fw::Builder& b) {
    b.invoke_handler([table](fw::AppHandle& a, const fw::InvokeRequest& r, const fw::Resolver& res) {
      return table->dispatch(a, r, res);
    });
  });
  app.page_invoke("float", "record");
  auto inbox = app.host().page_inbox("float");
  ASSERT_FALSE(inbox.empty());
  EXPECT_NE(inbox.back().find(R"("value":{"zeta":1,"alpha":2,"mid":3})"), std::string::npos) << inbox.back();
}

// The answer carries the body's message with no prefix added.
TEST(Dispatch, BodyFailureIsThePlainMessage) {
  auto app = app_with_table(std::make_shared<Probe>());
  Json answer = app->page_invoke("island", "fails");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "Failed to do the thing");
}

// The handler returns true for "forgetful" but never uses the resolver. When the dropped resolver
// goes away, the page still gets an answer with ok false.
TEST(Dispatch, AResolverDroppedUnansweredStillAnswersThePage) {
  TestApp app([](fw::Builder& b) {
    b.invoke_handler([](fw::AppHandle&, const fw::InvokeRequest& req, const fw::Resolver&) {
      return req.cmd == "forgetful";  // handled, but the resolver is dropped
    });
  });
  Json answer = app.page_invoke("float", "forgetful");
  EXPECT_EQ(answer["ok"], false);
}

// The default context has no grant for plugin:event|listen, so the call is refused.
TEST(Events, APageWithoutAGrantCannotListen) {
  TestApp app;
  Json refused = app.page_invoke("float", "plugin:event|listen", {{"event", "ping"}, {"handler", 1}});
  EXPECT_EQ(refused["ok"], false);
}

namespace {
// Starts from minimal_context and gives each listed framework command the one grant entry g. The
// float and island pages in the event tests listen and emit under this grant.
fw::Context granted_context() {
  fw::Context c = qv::testing::minimal_context();
  fw::GrantEntry g{true, {"main", "island", "float"}, {"main", "island"}};
  for (const char* cmd : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:window|hide",
                          "plugin:window|start_dragging", "plugin:window|toggle_maximize"})
    c.permissions[cmd] = {g};
  return c;
}
}  // namespace

// The native listener counts only pings whose payload is "from-page". The earlier native emit
// carries {"n":1} and is not counted, so the expected count is 1.
TEST(Events, PagesListenUnlistenAndEmit) {
  TestApp app({}, granted_context());
  std::atomic<int> native_pings{0};
  app.handle().listen("ping", [&](const fw::Event& e) {
    if (e.payload == "from-page") native_pings++;
  });
  // Float listens for ping under handler 7, and island listens only for pong under handler 8. The
  // answer's value is the id that unlisten needs later.
  Json listen_f = app.page_invoke("float", "plugin:event|listen", {{"event", "ping"}, {"handler", 7}});
  ASSERT_EQ(listen_f["ok"], true) << listen_f.dump();
  Json listen_i = app.page_invoke("island", "plugin:event|listen", {{"event", "pong"}, {"handler", 8}});
  ASSERT_EQ(listen_i["ok"], true);

  // A native emit reaches float as an event message that carries float's own handler number 7. It
  // does not reach island, which listens only for pong.
  ASSERT_TRUE(app.handle().emit("ping", Json{{"n", 1}}));
  ASSERT_TRUE(app.host().flush());
  auto inbox = app.host().page_inbox("float");
  ASSERT_FALSE(inbox.empty());
  Json ev = Json::parse(inbox.back());
  EXPECT_EQ(ev["kind"], "event");
  EXPECT_EQ(ev["handler"], 7);
  EXPECT_EQ(ev["event"], "ping");
  EXPECT_EQ(ev["payload"], (Json{{"n", 1}}));
  for (const auto& m : app.host().page_inbox("island")) EXPECT_NE(Json::parse(m)["event"], "ping");

  // A page's emit reaches native listeners and other pages.
  Json emitted = app.page_invoke("island", "plugin:event|emit", {{"event", "ping"}, {"payload", "from-page"}});
  ASSERT_EQ(emitted["ok"], true);
  EXPECT_EQ(native_pings.load(), 1);

  // After unlisten the page hears nothing more.
  Json un = app.page_invoke("float", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", listen_f["value"]}});
  ASSERT_EQ(un["ok"], true);
  // Comparing the inbox size before and after the emit shows that nothing more was delivered to
  // float.
  size_t before = app.host().page_inbox("float").size();
  ASSERT_TRUE(app.handle().emit("ping", 2));
  ASSERT_TRUE(app.host().flush());
  EXPECT_EQ(app.host().page_inbox("float").size(), before);
}

// Fifty emits come from a worker thread, not the main thread. Each payload i / 50.0 is larger than
// the one before, so a strictly rising sequence proves delivery kept emission order.
TEST(Events, PageEventsKeepEmissionOrder) {
  TestApp app({}, granted_context());
  ASSERT_EQ(app.page_invoke("float", "plugin:event|listen", {{"event", "audio-level"}, {"handler", 1}})["ok"], true);
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) (void)app.handle().emit("audio-level", i / 50.0);
  });
  worker.join();
  ASSERT_TRUE(app.host().flush());
  std::vector<double> seen;
  for (const auto& m : app.host().page_inbox("float")) {
    Json j = Json::parse(m);
    // The inbox also holds the answer to listen, so only messages of kind event are collected.
    if (j["kind"] == "event") seen.push_back(j["payload"]);
  }
  ASSERT_EQ(seen.size(), 50u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(Events, InvalidNamesAreRefused) {
  TestApp app;
  // An empty name and a name with a space are refused. A name with a colon, slashes and a hyphen
  // is accepted.
  EXPECT_FALSE(app.handle().emit("has space", nullptr));
  EXPECT_FALSE(app.handle().emit("", nullptr));
  EXPECT_TRUE(app.handle().emit("deep-link://new-url", Json::array()));
}

// Windows come from the context's definitions: float starts visible, island hidden, and no window
// labelled main exists.
TEST(Windows, DefinitionWindowsExistWithTheirVisibility) {
  TestApp app;
  auto fl = app.host().window("float");
  auto is = app.host().window("island");
  ASSERT_TRUE(fl && is);
  EXPECT_TRUE(fl->visible);
  EXPECT_FALSE(is->visible);
  EXPECT_FALSE(app.host().window("main"));
  // The title is read inside on_main because window operations fail off the main thread.
  EXPECT_EQ(app.on_main([&] { return app.handle().get_window("island")->title().value(); }), "Quorvelin Island");
}

// Two monitors: left at scale 1.0 covers x 0 to 1919, and right starts at x 1920 with scale 2.0.
TEST(Windows, UnitsFollowTheMonitorScale) {
  TestApp app;
  app.host().set_monitors({fw::Monitor{"left", {0, 0}, {1920, 1080}, 1.0}, fw::Monitor{"right", {1920, 0}, {2880, 1800}, 2.0}});
  app.on_main([&] {
    auto w = *app.handle().get_window("float");
    // Physical (2000, 100) lies on the right monitor, so the window takes scale 2 and its 64-point
    // inner size reads 128 physical.
    ASSERT_TRUE(w.set_position(fw::Position::physical(2000, 100)));
    EXPECT_EQ(w.outer_position().value(), (fw::PhysicalPosition{2000, 100}));
    EXPECT_EQ(w.scale_factor().value(), 2.0);
    EXPECT_EQ(w.inner_size().value(), (fw::PhysicalSize{128, 128}));  // 64 points at scale 2
    EXPECT_EQ(w.current_monitor().value()->name, "right");
    // A logical position is multiplied by the monitor scale: (1010.5, 20) at scale 2 gives (2021,
    // 40).
    ASSERT_TRUE(w.set_position(fw::Position::logical(1010.5, 20)));
    EXPECT_EQ(w.outer_position().value(), (fw::PhysicalPosition{2021, 40}));
    // set_size takes logical units here: 200 by 44 at scale 2 gives 400 by 88.
    ASSERT_TRUE(w.set_size({200, 44}));
    EXPECT_EQ(w.inner_size().value(), (fw::PhysicalSize{400, 88}));
    // At x -5000 no monitor contains the window, so current_monitor holds an empty optional while
    // both monitors stay available.
    ASSERT_TRUE(w.set_position(fw::Position::physical(-5000, 0)));
    EXPECT_FALSE(w.current_monitor().value().has_value());
    EXPECT_EQ(w.available_monitors().value().size(), 2u);
  });
}

TEST(Windows, OperationsOffTheMainThreadOrOnMissingWindowsFail) {
  TestApp app;
  // The Window is copied out on the main thread. Calling show on it from the test thread must then
  // fail.
  auto w = app.on_main([&] { return *app.handle().get_window("float"); });
  EXPECT_FALSE(w.show());  // this test thread is not the main thread
  app.on_main([&] {
    // A Window built for a label that has no host window fails with a message that names the
    // label.
    fw::Window ghost(app.handle().core(), "nope");
    EXPECT_EQ(ghost.show().error().message(), "window not found: nope");
  });
}

// The handler fulfils the promise with the item's checked state. The 10-second wait turns a
// handler that never runs into a failure instead of a hang.
TEST(Tray, CheckItemFlipsBeforeTheHandlerRuns) {
  std::promise<bool> seen;
  TestApp app([&](fw::Builder& b) {
    b.setup([&](fw::AppHandle app) -> qv::Result<void> {
      fw::MenuModel menu;
      menu.items = {{fw::MenuItemModel::Kind::Normal, "record", "Start Recording"},
                    {fw::MenuItemModel::Kind::Separator},
                    {fw::MenuItemModel::Kind::Check, "autopaste", "Auto Paste", true, false}};
      // A failed set_menu is returned from setup; the menu-failure test below shows that this ends
      // the loop with exit code 1.
      if (auto ok = app.tray_by_id("main-tray")->set_menu(menu); !ok) return ok;
      app.on_menu_event([&](fw::AppHandle a, const std::string& id) {
        if (id == "autopaste") seen.set_value(a.menu_item(id).get()->checked);
      });
      return {};
    });
  });
  app.host().click_menu_item("autopaste");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(app.host().flush());
  EXPECT_TRUE(app.host().tray("main-tray")->menu.items[2].checked);
}

// The setters are called from the test thread, not the main thread, and reach the host once flush
// has run.
TEST(Tray, MenuItemSettersFromAnyThreadReachTheHost) {
  TestApp app([](fw::Builder& b) {
    b.setup([](fw::AppHandle app) -> qv::Result<void> {
      return app.tray_by_id("main-tray")->set_menu({{{fw::MenuItemModel::Kind::Normal, "record", "Start Recording"}}});
    });
  });
  auto item = app.handle().menu_item("record");
  ASSERT_TRUE(item.set_text("Login Required"));
  ASSERT_TRUE(item.set_enabled(false));
  ASSERT_TRUE(app.host().flush());
  auto m = app.host().tray("main-tray")->menu.items[0];
  EXPECT_EQ(m.text, "Login Required");
  EXPECT_FALSE(m.enabled);
  // A setter on an id that is not in the menu fails.
  EXPECT_FALSE(app.handle().menu_item("missing").set_text("x"));
}

// Two items share the id "a", so set_menu fails, setup fails and the loop exits with 1.
TEST(Tray, AMenuThatCannotBeMadeFailsSetUpAndEndsTheLoop) {
  TestApp app([](fw::Builder& b) {
    b.setup([](fw::AppHandle app) -> qv::Result<void> {
      return app.tray_by_id("main-tray")->set_menu(
          {{{fw::MenuItemModel::Kind::Normal, "a", "A"}, {fw::MenuItemModel::Kind::Normal, "a", "Again"}}});
    });
  });
  EXPECT_EQ(app.wait_exit(), 1);
}

TEST(MainThread, PostingFailsCleanlyOnceTheLoopHasEnded) {
  TestApp app;
  std::atomic<bool> ran{false};
  // run_on_main_thread only queues the closure; flush is what runs it.
  ASSERT_TRUE(app.handle().run_on_main_thread([&] { ran = true; }));
  ASSERT_TRUE(app.host().flush());
  EXPECT_TRUE(ran.load());
  // stop ends the loop and returns the given code. After that, posting to the main thread and
  // emitting both fail.
  EXPECT_EQ(app.stop(3), 3);
  auto late = app.handle().run_on_main_thread([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the event loop has ended");
  EXPECT_FALSE(app.handle().emit("recording-started"));
}

// A runtime with two workers. Runtime::current() is null on the test thread and equals &rt inside
// a spawned task.
TEST(Runtime, CurrentIsSetOnlyOnWorkersAndChannelsReadClosedWhenDropped) {
  fw::Runtime rt(2);
  EXPECT_EQ(fw::Runtime::current(), nullptr);
  std::promise<fw::Runtime*> where;
  auto f = where.get_future();
  rt.spawn([&] { where.set_value(fw::Runtime::current()); });
  EXPECT_EQ(f.get(), &rt);
  // The promise is destroyed without a value, so receive reads the channel as closed and returns
  // nullopt.
  std::future<int> closed;
  {
    std::promise<int> sender;
    closed = sender.get_future();
  }
  EXPECT_EQ(fw::receive(closed), std::nullopt);
}

// state<T> returns a reference to the single managed instance, so 41 plus one increment reads back
// as 42; the second manage call leaves 41 in place.
TEST(State, OneInstancePerTypeReachableFromTheHandle) {
  struct Counter {
    int n = 0;
  };
  TestApp app([](fw::Builder& b) {
    b.manage(Counter{41});
    b.manage(Counter{7});  // the first registration stays
  });
  app.handle().state<Counter>().n++;
  EXPECT_EQ(app.handle().state<Counter>().n, 42);
  // try_state of a type that was never managed returns nullptr.
  EXPECT_EQ(app.handle().try_state<std::string>(), nullptr);
}

namespace {
// Gives the window and event commands listed here one grant entry covering the float and island
// pages.
fw::Context window_granted_context() {
  fw::Context c = qv::testing::minimal_context();
  fw::GrantEntry g{true, {"float", "island"}, {}};
  for (const char* cmd : {"plugin:window|set_position", "plugin:window|set_size", "plugin:window|hide",
                          "plugin:event|emit", "plugin:event|listen"})
    c.permissions[cmd] = {g};
  return c;
}
}  // namespace

// Every case must come back as a refused answer instead of ending the loop. The last two calls
// show that the window stayed put and the loop still serves.
TEST(PageInput, MalformedArgumentsAreRefusedNeverFatal) {
  auto table = std::make_shared<fw::CommandTable>(probe_table(std::make_shared<Probe>()));
  TestApp app(
      [table](fw::Builder& b) {
        b.invoke_handler([table](fw::AppHandle& a, const fw::InvokeRequest& r, const fw::Resolver& res) {
          return table->dispatch(a, r, res);
        });
      },
      window_granted_context());
  struct Case {
    const char* cmd;
    Json args;
  };
  // The cases cover a wrong type tag, a missing x, coordinates far outside the integer range, a
  // string in place of a position, a missing height, a negative width, a non-string event name, an
  // event name with a space, and an array instead of an argument object.
  const Case cases[] = {
      {"plugin:window|set_position", {{"value", {{"type", 5}, {"x", 1}, {"y", 2}}}}},
      {"plugin:window|set_position", {{"value", {{"y", 2}}}}},
      {"plugin:window|set_position", {{"value", {{"x", 1e20}, {"y", 3e9}}}}},
      {"plugin:window|set_position", {{"value", "here"}}},
      {"plugin:window|set_size", {{"value", {{"width", 10}}}}},
      {"plugin:window|set_size", {{"value", {{"width", -1}, {"height", 5}}}}},
      {"plugin:event|listen", {{"event", 5}, {"handler", 1}}},
      {"plugin:event|emit", {{"event", "bad name"}}},
      {"drag", Json::array({1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(app.page_invoke("float", c.cmd, c.args)["ok"], false) << c.cmd << c.args.dump();
  // The window did not move, and the loop still answers.
  EXPECT_EQ(app.host().window("float")->position, (fw::PhysicalPosition{0, 0}));
  // Fractional physical coordinates are rounded to the nearest integer: 10.7 gives 11 and -0.9
  // gives -1.
  EXPECT_EQ(app.page_invoke("float", "plugin:window|set_position", {{"value", {{"x", 10.7}, {"y", -0.9}}}})["ok"], true);
  EXPECT_EQ(app.host().window("float")->position, (fw::PhysicalPosition{11, -1}));
}

TEST(PageInput, EveryCallWithAReadableIdIsAnswered) {
  TestApp app({}, window_granted_context());
  std::vector<Json> answers;
  std::mutex mu;
  // The receiver and the test body both touch answers under mu, since the two may run on different
  // threads.
  app.on_main([&] {
    app.host().set_page_receiver("float", [&](const std::string& text) {
      std::lock_guard l(mu);
      answers.push_back(Json::parse(text));
    });
  });
  // The payload nests 100,000 arrays deep, yet the call must still be answered under id 3.
  std::string deep = R"({"id":3,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  // Id 5.5 is not an integer, "not json" has no id, and a top-level array has no id field, so
  // these three get no answer. Ids 7 and 8 were read before the text broke off.
  for (const std::string& m : {std::string(R"({"id":1,"args":{}})"), std::string(R"({"id":2,"cmd":7})"), deep,
                               std::string(R"({"id":5.5,"cmd":"x"})"), std::string("not json"),
                               std::string(R"([{"id":6,"cmd":"x"}])"),
                               // The id was read before the text went wrong.
                               std::string(R"({"id":7,"cmd":"x","args":{"t":"\q"}})"),
                               std::string(R"({"id":8,"cmd":"x","args":{)")})
    app.host().page_post("float", m);
  ASSERT_TRUE(app.host().flush());
  std::lock_guard l(mu);
  // Answers arrive in posting order, so index 1 is id 2, and the last one is id 8 with the
  // not-JSON error.
  ASSERT_EQ(answers.size(), 5u);  // ids 1, 2, 3, 7 and 8; the rest carry no usable id
  for (const auto& a : answers) EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[2]["id"], 3);
  EXPECT_EQ(answers[3]["id"], 7);
  EXPECT_EQ(answers[4]["id"], 8);
  EXPECT_EQ(answers[4]["error"], "malformed call: the message is not JSON");
}

// page_invoke_text sends the argument text raw, so lone surrogate escapes, which a Json value
// cannot carry, reach the reader as written.
TEST(PageInput, AStringCutInsideACharacterIsReadWithAReplacementCharacter) {
  auto app = app_with_table(std::make_shared<Probe>());
  const std::string replacement = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  // A high surrogate not followed by a low one becomes one replacement, and reading goes on with
  // the next escape. A lone low surrogate is replaced too. A valid pair becomes one character, and
  // a doubled backslash is not an escape at all.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\ud83d")", "a" + replacement},             // what JSON.stringify makes of "a" and half an emoji
      {R"("\ude00b")", replacement + "b"},             // the other half alone
      {R"("\uD83D\uDE00")", grin},                     // a whole pair is one character
      {R"("\ud83d\ud83d\ude00")", replacement + grin},  // a high one before a pair
      {R"("\ud83d\u0041")", replacement + "A"},
      {R"("\\ud83d")", "\\ud83d"},                    // an escaped backslash, then letters
  };
  for (const auto& [text, spoken] : cases) {
    auto answer = app->page_invoke_text("float", "speak", R"({"text":)" + text + R"(,"voice":null})");
    ASSERT_EQ(answer["ok"], true) << text << answer.dump();
    EXPECT_EQ(answer["value"], spoken + "/none") << text;
  }
}

// island is shown first, so its staying visible after the call means the label argument was
// ignored. Float, the calling page, is the window that gets hidden.
TEST(PageInput, APageActsOnItsOwnWindowOnly) {
  TestApp app({}, window_granted_context());
  ASSERT_TRUE(app.on_main([&] { return bool(app.handle().get_window("island")->show()); }));
  EXPECT_EQ(app.page_invoke("float", "plugin:window|hide", {{"label", "island"}})["ok"], true);
  EXPECT_TRUE(app.host().window("island")->visible);
  EXPECT_FALSE(app.host().window("float")->visible);
}

// All five calls are posted with Origin::Remote. No body runs, even the unknown-name and
// bad-argument calls get no answer, and the listen call does not register, so the ping never
// arrives.
TEST(PageInput, APageThatIsNotOursGetsNoCommandNoAnswerAndNoEvent) {
  auto probe = std::make_shared<Probe>();
  auto table = std::make_shared<fw::CommandTable>(probe_table(probe));
  TestApp app(
      [table](fw::Builder& b) {
        b.invoke_handler([table](fw::AppHandle& a, const fw::InvokeRequest& r, const fw::Resolver& res) {
          return table->dispatch(a, r, res);
        });
      },
      granted_context());
  for (const char* call : {R"({"id":1,"cmd":"where_async","args":{}})", R"({"id":2,"cmd":"where_sync","args":{}})",
                           R"({"id":3,"cmd":"plugin:event|listen","args":{"event":"ping","handler":3}})",
                           R"({"id":4,"cmd":"no_such_command","args":{}})", R"({"id":5,"cmd":"drag","args":[]})"})
    app.host().page_post("float", call, fw::Origin::Remote);
  ASSERT_TRUE(app.handle().emit("ping", "secret"));
  ASSERT_TRUE(app.host().flush());
  EXPECT_EQ(probe->body_runs.load(), 0);
  // The streamed inbox[0] is evaluated only when the check fails, that is, when the inbox is not
  // empty.
  EXPECT_TRUE(app.host().page_inbox("float").empty()) << app.host().page_inbox("float")[0];
}

// Listeners and answers belong to the load of the page that asked: a new
// load in the same webview (a reload, a restarted web process, the window
// made anew) starts with none, and each page hears an event once.
TEST(PageInput, AReloadedPageHearsEachEventOnceAndNoAnswerMeantForItsPredecessor) {
  // The slow body blocks on this shared future until the test releases it, so its answer can
  // arrive after the page that asked has been replaced.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  auto table = std::make_shared<fw::CommandTable>();
  table->async("slow", {}, [released, &started]() -> fw::CommandResult {
    started = true;
    released.wait();
    return Json("for the old page");
  });
  TestApp app(
      [table](fw::Builder& b) {
        b.invoke_handler([table](fw::AppHandle& a, const fw::InvokeRequest& r, const fw::Resolver& res) {
          return table->dispatch(a, r, res);
        });
      },
      granted_context());
  // Registers the island page for transcription-result under handler 1; it is posted again after
  // each reload.
  auto listen = [&] {
    app.host().page_post("island", R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"transcription-result","handler":1}})");
  };
  // Counts the event messages in island's inbox and leaves answers out.
  auto heard = [&] {
    int n = 0;
    for (const auto& m : app.host().page_inbox("island")) n += Json::parse(m)["kind"] == "event";
    return n;
  };
  listen();
  app.host().page_post("island", R"({"id":2,"cmd":"slow","args":{}})");
  while (!started) std::this_thread::yield();
  // Reloaded a few times, each page listening again as it starts.
  for (int i = 0; i < 5; ++i) {
    // Five reloads, each followed by a listen, make six listen calls in all. Only the last page's
    // listener may remain.
    app.host().reload_page("island");
    listen();
  }
  // Releasing now lets the old page's answer to id 2 be produced. Clearing the inboxes after the
  // flush leaves only what the next emit delivers.
  release.set_value();
  ASSERT_TRUE(app.host().flush());
  app.host().clear_page_inboxes();

  ASSERT_TRUE(app.handle().emit("transcription-result", "one transcript"));
  ASSERT_TRUE(app.host().flush());
  // Six listen calls, yet the current page hears the event once.
  EXPECT_EQ(heard(), 1);
  // No message answering id 2 reaches the reloaded page.
  for (const auto& m : app.host().page_inbox("island")) EXPECT_NE(Json::parse(m)["id"], 2) << m;
  // The store holds the current page's listener only, however many came before.
  app.on_main([&] {
    // page_listeners is read under events_mu, on the main thread.
    std::lock_guard lock(app.handle().core()->events_mu);
    EXPECT_EQ(app.handle().core()->page_listeners.size(), 1u);
  });

  // A window closed and made anew shows a new page, which has not listened.
  app.on_main([&] {
    ASSERT_TRUE(app.handle().get_window("island")->close());
    // The label is asserted because the test relies on windows[1] being island's definition.
    auto config = app.handle().context().windows[1];
    ASSERT_EQ(config.label, "island");
    ASSERT_TRUE(app.handle().create_window(config));
  });
  app.host().clear_page_inboxes();
  ASSERT_TRUE(app.handle().emit("transcription-result", "another"));
  ASSERT_TRUE(app.host().flush());
  EXPECT_EQ(heard(), 0);
}

// Whoever watches for new pages hears of each one, on the main thread, with
// its webview: a reload and a window made anew are new pages, a closed
// window's going is not.
TEST(PageInput, EachNewPageIsToldOnceWithItsWebview) {
  TestApp app([](fw::Builder&) {}, granted_context());
  std::vector<std::string> seen;  // main thread only
  app.on_main([&] {
    // The callback asserts it runs on the main thread, which is why seen needs no lock.
    app.handle().on_page_load([&](fw::AppHandle a, const std::string& webview) {
      EXPECT_TRUE(a.on_main_thread());
      seen.push_back(webview);
    });
  });
  // Two reloads plus one window made anew give three notifications; the close in between adds
  // none.
  app.host().reload_page("island");
  app.host().reload_page("island");
  app.on_main([&] {
    ASSERT_TRUE(app.handle().get_window("island")->close());
    ASSERT_TRUE(app.handle().create_window(app.handle().context().windows[1]));
  });
  ASSERT_TRUE(app.host().flush());
  // seen is read on the main thread, the only thread that writes it.
  app.on_main([&] { EXPECT_EQ(seen, (std::vector<std::string>{"island", "island", "island"})); });
}

TEST(Lifetime, ARunningTaskKeepsItsStateUntilItEnds) {
  struct Slow {
    std::vector<int> touched;  // freed memory would show under a sanitizer
  };
  std::atomic<bool> started{false};
  auto table = std::make_shared<fw::CommandTable>();
  // The body receives the managed Slow through State<Slow>, sleeps 50 ms, then writes to it.
  table->async("slow", {}, [&started](fw::State<Slow> s) -> fw::CommandResult {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->touched.push_back(1);  // after the application object was asked to go
    return Json(nullptr);
  });
  {
    TestApp app([table](fw::Builder& b) {
      b.manage(Slow{});
      b.invoke_handler([table](fw::AppHandle& a, const fw::InvokeRequest& r, const fw::Resolver& res) {
        return table->dispatch(a, r, res);
      });
    });
    // Spinning on started makes sure the body has begun before the app is destroyed.
    app.host().page_post("float", R"({"id":1,"cmd":"slow","args":{}})");
    while (!started) std::this_thread::yield();
  }  // destroyed while the task sleeps: it must finish against live state
  SUCCEED();
}
