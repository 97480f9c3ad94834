/*
 * Checks the shortcut text parser: hk::parse turns text such as "Ctrl+Shift+1" into a Shortcut
 * holding a modifier bit mask and one Key, hk::format writes it back in one fixed spelling, and
 * id() gives a number that depends on those two alone. Parsing ignores case, blanks around parts,
 * part order and repeated modifiers, maps CmdOrCtrl to Control and takes Cmd alone as Super.
 * Refusals are errors whose message quotes the offending part and the whole input.
 */
#include "platform/hotkey_parse.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace hk = platform::hotkey;
using hk::Key;
namespace mod = hk::modifier;

// Modifiers are compared as a bit mask: CmdOrCtrl and Control both set mod::control, so
// "CmdOrCtrl+Control+M" holds that one bit, while Cmd, Command and Meta all set mod::super.
TEST(HotkeyParse, ReadsModifiersAndKey) {
  struct Case {
    std::string text;
    uint32_t modifiers;
    Key key;
  };
  const std::vector<Case> cases = {
      {"CmdOrCtrl+M", mod::control, Key::M},
      {"CommandOrControl+F12", mod::control, Key::F12},
      {"CommandOrCtrl+Shift+1", mod::control | mod::shift, Key::Digit1},
      {"Alt+Shift+Space", mod::alt | mod::shift, Key::Space},
      {"Ctrl+`", mod::control, Key::Backquote},
      {"Control+Option+Super+Tab", mod::control | mod::alt | mod::super, Key::Tab},
      {"Cmd+Q", mod::super, Key::Q},
      {"Command+Meta+KeyQ", mod::super, Key::Q},
      {"shift+alt+f24", mod::shift | mod::alt, Key::F24},
      {"CMDORCTRL+ENTER", mod::control, Key::Enter},
      {" Ctrl + Shift + Up ", mod::control | mod::shift, Key::ArrowUp},
      {"M+Ctrl", mod::control, Key::M},  // order does not matter
      {"Ctrl+Ctrl+M", mod::control, Key::M},
      {"CmdOrCtrl+Control+M", mod::control, Key::M},  // both mean Control here
      {"F1", 0, Key::F1},
      {"Ctrl+-", mod::control, Key::Minus},
      {"Alt+/", mod::alt, Key::Slash},
      {"Ctrl+Digit0", mod::control, Key::Digit0},
      {"Ctrl+Num5", mod::control, Key::Numpad5},
      {"Ctrl+Esc", mod::control, Key::Escape},
      {"Super+ArrowLeft", mod::super, Key::ArrowLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = hk::parse(c.text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->modifiers, c.modifiers);
    EXPECT_EQ(s->key, c.key);
  }
}

// "Ctrl++" is an empty part, not Control with a plus key, because '+' only separates parts;
// "Hyper" is reported as an unknown key, as an unknown modifier and an unknown key get the same
// message.
TEST(HotkeyParse, RefusalsNameTheBadPart) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty shortcut"},
      {"   ", "empty shortcut"},
      {"Ctrl+Foo", "unknown key \"Foo\" in shortcut \"Ctrl+Foo\""},
      {"Hyper+M", "unknown key \"Hyper\" in shortcut \"Hyper+M\""},
      {"Ctrl+Shift", "shortcut \"Ctrl+Shift\" has no key"},
      {"Ctrl+A+B", "shortcut \"Ctrl+A+B\" has more than one key: \"A\" and \"B\""},
      {"Ctrl++", "empty part in shortcut \"Ctrl++\""},
      {"+M", "empty part in shortcut \"+M\""},
      {"Ctrl+M+", "empty part in shortcut \"Ctrl+M+\""},
      {"Ctrl+F25", "unknown key \"F25\" in shortcut \"Ctrl+F25\""},
      {"Ctrl+MM", "unknown key \"MM\" in shortcut \"Ctrl+MM\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = hk::parse(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// Walks every integer from Key::A through Last_, so every value in that range must be a real key
// with a distinct nonempty name, and format followed by parse must give back the same Shortcut
// with no modifiers, one, two or mod::all. None and the value just past Last_ have the empty name.
TEST(HotkeyParse, EveryKeyRoundTripsThroughItsText) {
  std::set<std::string> names;
  for (uint32_t k = uint32_t(Key::A); k <= uint32_t(Key::Last_); ++k) {
    const Key key = Key(k);
    const auto name = std::string(hk::key_name(key));
    ASSERT_FALSE(name.empty()) << "key " << k << " has no name";
    EXPECT_TRUE(names.insert(name).second) << name << " names two keys";
    for (uint32_t m : {0u, mod::control, mod::shift | mod::alt, mod::all}) {
      const hk::Shortcut s{m, key};
      auto back = hk::parse(hk::format(s));
      ASSERT_TRUE(back) << hk::format(s) << ": " << back.error().message();
      EXPECT_EQ(*back, s) << hk::format(s);
    }
  }
  EXPECT_EQ(hk::key_name(Key::None), "");
  EXPECT_EQ(hk::key_name(Key(uint32_t(Key::Last_) + 1)), "");
}

// Format orders modifiers Ctrl, Alt, Shift, Super whatever order the input used, and writes keys
// by name, so "`" comes back as Backquote.
TEST(HotkeyParse, FormatIsCanonical) {
  EXPECT_EQ(hk::format(*hk::parse("shift+super+cmdorctrl+alt+m")), "Ctrl+Alt+Shift+Super+M");
  EXPECT_EQ(hk::format(*hk::parse("Ctrl+`")), "Ctrl+Backquote");
  EXPECT_EQ(hk::format(*hk::parse("alt+space")), "Alt+Space");
}

// Tries every modifier mask from 0 to mod::all against every key, so any two distinct shortcuts
// among them must get distinct ids, while "control+keym" and "CmdOrCtrl+M" spell one shortcut and
// share one.
TEST(HotkeyParse, IdsDependOnModifiersAndKeyOnly) {
  // Spellings of one shortcut share an id; any change of modifier or key changes it.
  EXPECT_EQ(hk::parse("CmdOrCtrl+M")->id(), hk::parse("control+keym")->id());
  std::set<uint32_t> ids;
  for (uint32_t m = 0; m <= mod::all; ++m)
    for (uint32_t k = uint32_t(Key::A); k <= uint32_t(Key::Last_); ++k)
      EXPECT_TRUE(ids.insert(hk::Shortcut{m, Key(k)}.id()).second);
}

}  // namespace
