// Generated passwords: their shape over many draws, uniform character
// choice (a chi-square bound) and a failing random source.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/onboard/onboard.h"
#include "internal/shared/validation.h"

namespace onboard {
namespace {

constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*-_";

TEST(GeneratePasswordTest, ShapeAndUniformChoice) {
  constexpr int kDraws = 20000;
  std::map<char, int64_t> counts;
  std::set<std::string> seen;
  for (int i = 0; i < kDraws; ++i) {
    auto password = GeneratePassword();
    ASSERT_TRUE(password.has_value()) << password.error().Message();
    ASSERT_EQ(password->size(), 20u);
    for (std::string_view alphabet : {kUpper, kLower, kDigits, kSymbols}) {
      ASSERT_NE(password->find_first_of(alphabet), std::string::npos) << *password;
    }
    ASSERT_EQ(password->find_first_of("IOl01"), std::string::npos) << *password;
    ASSERT_TRUE(shared::ValidatePassword(*password).has_value()) << *password;
    for (const char c : *password) ++counts[c];
    seen.insert(*password);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));

  // One character of each alphabet is forced, the other 16 come from all
  // 67: a character of an alphabet of n is expected 1/n + 16/67 times per
  // password. A remainder-biased choice over 67 from a byte would favour
  // the first 55 characters by a third and push this far above the bound.
  double chiSquare = 0;
  size_t categories = 0;
  for (std::string_view alphabet : {kUpper, kLower, kDigits, kSymbols}) {
    const double expected = kDraws * (1.0 / alphabet.size() + 16.0 / 67.0);
    for (const char c : alphabet) {
      const double diff = static_cast<double>(counts[c]) - expected;
      chiSquare += diff * diff / expected;
      ++categories;
    }
  }
  ASSERT_EQ(categories, 67u);
  // The chi-square quantile for 66 degrees of freedom at p = 1e-6 is about 136.
  EXPECT_LT(chiSquare, 136.0);
}

TEST(GeneratePasswordTest, RandomSourceErrorIsReturned) {
  int calls = 0;
  auto failing = [&calls](std::span<uint8_t>) -> base::Result<void> {
    ++calls;
    return base::Fail("read random source: no entropy");
  };
  auto password = generatePassword(failing);
  ASSERT_FALSE(password.has_value());
  EXPECT_EQ(password.error().Message(), "read random source: no entropy");
  EXPECT_EQ(calls, 1);

  // Bytes that are always rejected for every alphabet size, then a source
  // failure: the generator keeps asking rather than settling for a biased
  // choice, and returns the error when the source fails.
  int batches = 0;
  auto rejecting = [&batches](std::span<uint8_t> out) -> base::Result<void> {
    if (++batches > 3) return base::Fail("gone");
    std::fill(out.begin(), out.end(), 255);
    return {};
  };
  auto never = generatePassword(rejecting);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Message(), "gone");
}

}  // namespace
}  // namespace onboard
