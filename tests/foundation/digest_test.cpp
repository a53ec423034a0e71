/*
 * Checks hex digests against published values, the empty input among them, and that random output
 * is filled to its last bytes.
 */
#include "foundation/digest.h"

#include <gtest/gtest.h>

namespace {

// RFC 1321, appendix A.5, and RFC 3174, section 7.3.
TEST(Digest, MatchesTheVectorsOfTheStandards) {
  EXPECT_EQ(HashToHex({}, DigestAlgorithm::Md5), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HashToHex("abc", DigestAlgorithm::Md5), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HashToHex("abc", DigestAlgorithm::Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, RandomBytesAreFilledToTheEnd) {
  const std::string first = RandomBytes(64).value();
  ASSERT_EQ(first.size(), 64u);
  // A tail left unfilled would likely be alike in both; 16 random bytes practically never are.
  EXPECT_NE(first.substr(48), RandomBytes(64).value().substr(48));
}

}  // namespace
