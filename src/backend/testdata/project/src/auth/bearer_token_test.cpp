/*
 * Checks that verify_bearer accepts the exact secret and rejects another token, another scheme, a
 * prefix of the secret and an empty header.
 */
#include "auth/bearer_token.h"

#include <gtest/gtest.h>

namespace auth {

TEST(VerifyBearer, AcceptsTheSecret) { EXPECT_TRUE(verify_bearer("Bearer s3cret", "s3cret")); }
TEST(VerifyBearer, RejectsAnotherToken) { EXPECT_FALSE(verify_bearer("Bearer other", "s3cret")); }
TEST(VerifyBearer, RejectsAnotherScheme) { EXPECT_FALSE(verify_bearer("Basic s3cret", "s3cret")); }
TEST(VerifyBearer, RejectsAPrefixOfTheToken) {
  EXPECT_FALSE(verify_bearer("Bearer s3c", "s3cret"));
}
TEST(VerifyBearer, RejectsAnEmptyHeader) { EXPECT_FALSE(verify_bearer("", "s3cret")); }

}  // namespace auth
