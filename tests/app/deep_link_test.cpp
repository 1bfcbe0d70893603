/*
 * Tests deep_link_urls, which turns a JSON payload into the list of URLs it carries, in the
 * payload's order. The whole payload is refused, giving an empty list, when it is not a JSON array
 * or any element is not a string or is a relative text.
 */
#include <gtest/gtest.h>

#include "app/run.h"

using tolven_studio_lib::deep_link_urls;

TEST(DeepLinkPayload, TakesEveryUrlInOrder) {
  auto urls = deep_link_urls(R"(["tolven://auth?code=a&state=b","tolven://auth?code=c&state=d"])");
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "tolven://auth?code=a&state=b");
  EXPECT_EQ(urls[1], "tolven://auth?code=c&state=d");
}

TEST(DeepLinkPayload, DropsTheWholePayloadWhenAnyPartIsUnusable) {
  const char* cases[] = {
      R"(["tolven://auth?code=a&state=b","not a url"])",  // one relative text
      R"(["tolven://auth?code=a&state=b",7])",            // not a text
      R"("tolven://auth?code=a&state=b")",                // not an array
      R"({"url":"tolven://auth"})",
      "[\"tolven://auth\"",  // not JSON
      "",
  };
  for (const char* payload : cases) EXPECT_TRUE(deep_link_urls(payload).empty()) << payload;
}

TEST(DeepLinkPayload, EmptyArrayHandsNothingOver) { EXPECT_TRUE(deep_link_urls("[]").empty()); }
