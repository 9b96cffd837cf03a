/*
 * Checks the error type's chains of causes and Result's two states. A match rests on which error
 * object was created, not on its text.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

TEST(Error, EmptyMeansSuccess) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  // An empty error matches nothing, so Is() can be called without testing for failure first.
  EXPECT_FALSE(none.Is(Error::New("x")));
}

TEST(Error, WrapKeepsCauseReachableAtAnyDepth) {
  const Error sentinel = Error::New("account already exists");
  const Error once = Error::Wrap("create account: ", sentinel);
  const Error twice = Error::Wrap("register: ", once);
  EXPECT_EQ(twice.message(), "register: create account: account already exists");
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_TRUE(once.Is(sentinel));
  // cause() takes off one layer only, while Is() searches the whole chain.
  EXPECT_EQ(twice.cause(), once);
}

TEST(Error, IdentityNotMessageDecides) {
  const Error sentinel = Error::New("no rows in result set");
  const Error lookalike = Error::New("no rows in result set");
  EXPECT_FALSE(lookalike.Is(sentinel));
  // Wrapping must not turn the match into a comparison of texts either.
  EXPECT_FALSE(Error::Wrap("x: ", lookalike).Is(sentinel));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  const Error failure = Error::New("boom");
  Result<int> bad = failure;
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), failure);
}

}  // namespace
}  // namespace qora
