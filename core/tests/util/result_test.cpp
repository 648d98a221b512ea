/*
 * Exercises Result as a holder of either a value or an error, and Status as a success that carries
 * no value.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using talvio::err;
using talvio::Result;
using talvio::Status;

TEST(Result, HoldsValueOrError) {
  Result<int, std::string> good = 7;
  Result<int, std::string> bad = err(std::string("broken"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "broken");
}

TEST(Result, StatusAndMoveOnlyValues) {
  Status<std::string> done;
  EXPECT_TRUE(done.ok());
  Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(3);
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  auto moved = std::move(owned).value();
  EXPECT_EQ(*moved, 3);
}
