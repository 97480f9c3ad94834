/*
 * Checks two text helpers against case tables. clip_peer_text bounds text by characters and marks
 * a cut with the three-byte sequence held in ell. utf8_lossy turns each maximal ill-formed part
 * into one replacement sequence and leaves well-formed text as it is.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Concatenates n copies of unit; n of zero gives the empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The bound counts characters, not bytes. The 1000 three-byte characters (3000 bytes) stay whole.
// In the straddling case the four-byte character is the 1000th character and is kept, and only the
// trailing b is cut.
TEST(ClipPeerText, KeepsTextUpToTheBoundAndCutsPastItAtACharacter) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"exactly 1000 ASCII", repeat("a", 1000), repeat("a", 1000)},
      {"1001 ASCII", repeat("a", 1001), repeat("a", 1000) + ell},
      {"1000 three-byte characters", repeat("\xE2\x82\xAC", 1000), repeat("\xE2\x82\xAC", 1000)},
      {"1001 three-byte characters", repeat("\xE2\x82\xAC", 1001), repeat("\xE2\x82\xAC", 1000) + ell},
      {"four-byte character straddling the cut", repeat("a", 999) + "\xF0\x9F\x98\x80" + "b",
       repeat("a", 999) + "\xF0\x9F\x98\x80" + ell},
      {"bytes that are not UTF-8 count one each", repeat("\xFF", 1001), repeat("\xFF", 1000) + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::clip_peer_text(c.in), c.want) << c.name;
}

TEST(ClipPeerText, AVeryLongBodyBecomesABoundedMessage) {
  // 16u << 20 is 16,777,216 bytes; the result is the 1000 kept bytes plus the three bytes of the
  // marker. The second argument of clip_peer_text sets the bound: 3 keeps "abc".
  const std::string body(16u << 20, 'x');
  const std::string out = qv::clip_peer_text(body);
  EXPECT_EQ(out.size(), 1000u + 3u);
  EXPECT_EQ(qv::clip_peer_text("abcdef", 3), "abc\xE2\x80\xA6");
}

// A truncated sequence counts as one part, so it gives one replacement. In the overlong, surrogate
// and past-range cases each byte is its own part, which gives two, three and four replacements.
TEST(Utf8Lossy, EachMaximalIllFormedPartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"well-formed text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a byte-order mark is kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"a lone continuation byte", "a\x80" "b", "a" + r + "b"},
      {"two bytes that never begin anything", "\xFF\xFE", r + r},
      {"a truncated three-byte sequence is one part", "\xE2\x82x", r + "x"},
      {"a truncated four-byte sequence at the end", "x\xF0\x9F\x98", "x" + r},
      {"an overlong form", "\xC0\xAF", r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a lead byte followed by ASCII", "\xC3(", r + "("},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::utf8_lossy(c.in), c.want) << c.name;
}

}  // namespace
