// Result carries either a value or an error, and moves both out intact.
#include "common/result.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tryx {
namespace {

Result<std::unique_ptr<int>, std::string> make(bool good) {
  if (good) return std::make_unique<int>(7);
  return fail(std::string("bad"));
}

TEST(Result, HoldsValueOrError) {
  auto good = make(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(**good, 7);
  auto moved = std::move(good).value();
  EXPECT_EQ(*moved, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad");

  Result<void, std::string> done;
  EXPECT_TRUE(done.ok());
  Result<void, std::string> failed = fail("no");
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace tryx
