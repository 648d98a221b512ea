/*
 * Checks which strings parse_version refuses or accepts, then compares the parsed results to pin
 * down their order and equality.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace talvio::update {
namespace {

TEST(Version, RefusesWhatIsNotAStrictVersion) {
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                           "1.0.0-a..b", " 1.0.0", "1.0.0 ", "1.0.x", "1.0.0-a_b"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
  for (const char* text : {"0.0.0", "1.0.1", "10.20.30", "1.0.0-rc.1", "1.0.0-0.3.7", "1.0.0+build.5",
                           "1.0.0-alpha-1+exp.sha.5114f85"}) {
    EXPECT_TRUE(parse_version(text)) << text;
  }
}

TEST(Version, RanksByPrecedence) {
  // Each version ranks strictly above the one before it.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.0.10", "1.1.0", "2.0.0"};
  // Only neighbours are compared, so the list must stay in ascending order. Numeric parts rank as
  // numbers: beta.2 comes below beta.11, though a text comparison would put 11 first.
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(*parse_version(ordered[i - 1]), *parse_version(ordered[i])) << ordered[i - 1] << " < " << ordered[i];
  }
  // Build text after the plus takes no part in equality.
  EXPECT_EQ(*parse_version("1.0.1+a"), *parse_version("1.0.1+b"));
}

}  // namespace
}  // namespace talvio::update
