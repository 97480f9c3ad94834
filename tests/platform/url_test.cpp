// The URL parser's written-back form: what libcurl refuses, and what the
// percent-encoding of the URL standard changes in the parts it keeps raw.

#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string text;
  std::optional<std::string> written;
};

}  // namespace

TEST(UrlWrittenBack, AsAStandardParserWritesIt) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.AbC-_09xyz~";
  const Case cases[] = {
      {"quorvelin://auth?token=" + jwt, "quorvelin://auth/?token=" + jwt},  // a token is left alone
      {"QuorVelin://auth?token=T", "quorvelin://auth/?token=T"},
      {"quorvelin://auth?token=a%2Eb%20c+d", "quorvelin://auth/?token=a%2Eb%20c+d"},  // escapes stay as they are
      {"quorvelin://auth?token=a\"<>b", "quorvelin://auth/?token=a%22%3C%3Eb"},
      {"quorvelin://auth?token=\xC3\xA9", "quorvelin://auth/?token=%C3%A9"},
      {"quorvelin://auth?token=a b", "quorvelin://auth/?token=a%20b"},  // not '+': that is another character
      {"quorvelin://auth/p a\"?x#f <\"", "quorvelin://auth/p%20a%22?x#f%20%3C%22"},
      {"quorvelin://u\"ser:p<w@auth/", "quorvelin://u%22ser:p%3Cw@auth/"},
      {"quorvelin://auth\xC3\xA9/", "quorvelin://auth%C3%A9/"},
      {"quorvelin://auth?token=T?next=1&x", "quorvelin://auth/?token=T?next=1&x"},
      {"quorvelin://[::1]:65535/?x", "quorvelin://[::1]:65535/?x"},
      // Blanks and controls around it go, tabs and line breaks inside too.
      {" \tquorvelin://auth?token=T\n\x01 ", "quorvelin://auth/?token=T"},
      {"quorvelin://au\tth?to\r\nken=T", "quorvelin://auth/?token=T"},
      // Not URLs.
      {"quorvelin://auth:99999999999/?token=T", std::nullopt},
      {"quorvelin://auth:65536/?token=T", std::nullopt},
      {"quorvelin://auth:x1/?token=T", std::nullopt},
      {"quorvelin://au[th?token=T", std::nullopt},
      {"quorvelin://[::1/?token=T", std::nullopt},
      {"quorvelin://a<b?token=T", std::nullopt},
      {"quorvelin://auth?tok\x01en=T", std::nullopt},
      {"quorvelin://a b/?token=T", std::nullopt},
      {"quorvelin://a\"b/?token=T", std::nullopt},
      {"quorvelin://auth?token=\xFF", std::nullopt},
      {"quorvelin://auth?token=\xED\xA0\xBD", std::nullopt},  // a UTF-16 surrogate written as UTF-8
      {"not a url", std::nullopt},
      {"://auth", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::url::written_back(c.text), c.written) << c.text;
}
