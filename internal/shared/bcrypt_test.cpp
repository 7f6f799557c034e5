#include "internal/shared/bcrypt.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/shared/id.h"

namespace shared {
namespace {

// Every hash or comparison costs about a quarter second, so one hash serves
// all the comparisons.
TEST(BcryptTest, HashAndCompareWithTheSeventyTwoByteCut) {
  const std::string password = std::string(72, 'p');
  const auto hash = HashPassword(password + "ignored beyond byte 72");
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2b$12$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  const auto again = HashPassword(password);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->substr(0, 29), hash->substr(0, 29)) << "every hash has its own salt";

  EXPECT_TRUE(ComparePassword(*hash, password));
  EXPECT_TRUE(ComparePassword(*hash, password + "anything else"));
  EXPECT_FALSE(ComparePassword(*hash, std::string(71, 'p')));
  EXPECT_FALSE(ComparePassword(*hash, std::string(71, 'p') + "q"));
  // A NUL would end the C string the hash routine reads.
  EXPECT_FALSE(ComparePassword(*hash, password.substr(0, 10) + std::string(1, '\0')));
}

TEST(BcryptTest, MalformedInputNeverMatches) {
  EXPECT_FALSE(ComparePassword("", ""));
  EXPECT_FALSE(ComparePassword("not a hash", "not a hash"));
  EXPECT_FALSE(ComparePassword("$2b$12$short", "x"));
  // Other hash schemes are refused even when they would match.
  EXPECT_FALSE(ComparePassword("abJnggxhB/yWI", "test"));  // traditional DES of "test"
  const auto nul = HashPassword(std::string("pass\0word", 9));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "password contains a NUL byte");
}

TEST(BcryptTest, DummyHashIsACostTwelveHashOfNoCommonPassword) {
  const std::string dummy(DummyHash());
  EXPECT_TRUE(std::regex_match(dummy, std::regex(R"(\$2b\$12\$[./A-Za-z0-9]{53})"))) << dummy;
  EXPECT_FALSE(ComparePassword(dummy, ""));
  EXPECT_FALSE(ComparePassword(dummy, "password"));
}

TEST(GenerateIDTest, SixtyFourLowerHexDigitsEachTimeNew) {
  const auto a = GenerateID();
  const auto b = GenerateID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace shared
