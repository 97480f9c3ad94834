/*
 * Tests the product URL helpers: trailing slashes are stripped from the API base before a path is
 * appended, the bearer header keeps the token unaltered, and the site pages come from the
 * build-time web and API addresses.
 */
#include "src/product.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Product, ApiEndpointRemovesEveryTrailingSlash) {
  struct Row {
    std::string api_url, url;
  };
  // An all-slash base such as "///" strips to empty, leaving only the path.
  for (const Row& r : {Row{"https://api.example.test", "https://api.example.test/api/auth/me"},
                       Row{"https://api.example.test/", "https://api.example.test/api/auth/me"},
                       Row{"https://api.example.test///", "https://api.example.test/api/auth/me"},
                       Row{"https://api.example.test/v2/", "https://api.example.test/v2/api/auth/me"},
                       Row{"", "/api/auth/me"},
                       Row{"///", "/api/auth/me"}})
    EXPECT_EQ(product::api_endpoint(r.api_url, product::kAuthMePath), r.url) << r.api_url;
  EXPECT_EQ(product::api_base("https://a.test//"), "https://a.test");
}

TEST(Product, BearerAndSitePages) {
  EXPECT_EQ(product::bearer(" tok\t"), "Bearer  tok\t");  // the token exactly as stored
  EXPECT_EQ(product::website_url(), QV_WEB_URL);
  // Going through api_base means a trailing slash on the web address gives no doubled slash.
  EXPECT_EQ(product::sign_in_url(), product::api_base(QV_WEB_URL) + "/auth/desktop-callback");
  EXPECT_EQ(product::kDefaultApiUrl, QV_API_URL);
}
