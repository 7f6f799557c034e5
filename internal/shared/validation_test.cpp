#include "internal/shared/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/shared/unicode_tables.h"

namespace shared {
namespace {

TEST(IsValidDomainNameTest, Table) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 plus 3 dots = 255; trim to the limits.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string name254 = name253 + "c";
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a.b", true},
      {"Mail.Example.TEST", true},
      {"x-1.example", true},
      {"xn--bcher-kva.example", true},
      {label63 + ".test", true},
      {name253, true},
      {"", false},
      {"localhost", false},
      {"example.test.", false},
      {".example.test", false},
      {"a..b", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a.-test", false},
      {label64 + ".test", false},
      {name254, false},
      {"under_score.test", false},
      {"b\xc3\xbc"
       "cher.test",
       false},
      {"sp ace.test", false},
  };
  ASSERT_EQ(name253.size(), 253u);
  for (const auto& c : cases) EXPECT_EQ(IsValidDomainName(c.name), c.want) << c.name;
}

TEST(ValidatePasswordTest, RulesInOrderOnCodePoints) {
  const std::string kLength = "password must be at least 12 characters";
  const std::string kUpper = "password must contain at least one uppercase letter";
  const std::string kLower = "password must contain at least one lowercase letter";
  const std::string kDigit = "password must contain at least one digit";
  const std::string kSpecial = "password must contain at least one special character";
  struct Case {
    const char* password;
    std::string want;  // "" for accepted
  } cases[] = {
      {"Abcdefghij1!", ""},
      {"Abcdefghi1!", kLength},
      {"", kLength},
      // 11 characters in 14 bytes: the length rule counts characters.
      {"P\u00e4ssw\u00f6rd1!\u00e9", kLength},
      {"Abcdefghij12", kSpecial},
      {"Abcdefghij1 ", kSpecial},       // a space is not special
      {"Abcdefghij1\u00a0", kSpecial},  // nor is a no-break space (White_Space)
      {"Abcdefghij1\u3000", kSpecial},  // nor an ideographic space
      {"abcdefghij1!", kUpper},
      {"ABCDEFGHIJ1!", kLower},
      {"Abcdefghijk!", kDigit},
      {"Abcdefghij\u00b2!", kDigit},  // superscript two is not a decimal digit...
      {"Abcdefghij\u00b21", ""},      // ...but it is a special character
      {"Abcdefghij\u0663!", ""},      // ARABIC-INDIC DIGIT THREE is a digit
      {"\u00c9bcdefghij1!", ""},      // É is upper case
      {"\u03a3\u03c3\u03c3\u03c3\u03c3\u03c3\u03c3\u03c3\u03c3\u03c31!", ""},  // Greek
      {"\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801Aa1!", ""},  // ideographs are letters
      {"\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801Aa1x", kSpecial},
      {"\u01c5bcdefghij1!", kUpper},  // title case Dž is neither upper nor lower
      {"Abcdefghij1\U0001F511", ""},  // an emoji is special; 12 characters, 15 bytes
      {"Abcdefghij1\xff", ""},        // a byte that is not UTF-8 counts as a symbol
  };
  for (const auto& c : cases) {
    const auto got = ValidatePassword(c.password);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.password << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.password;
      EXPECT_EQ(got.error().Message(), c.want) << c.password;
    }
  }
}

TEST(UnicodeTablesTest, SortedWithoutOverlap) {
  for (const auto table : {unicode::kUpper, unicode::kLower, unicode::kLetter, unicode::kDigit}) {
    ASSERT_FALSE(table.empty());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].lo, table[i].hi);
      EXPECT_GE(table[i].stride, 1u);
      EXPECT_EQ((table[i].hi - table[i].lo) % table[i].stride, 0u);
      if (i > 0) {
        EXPECT_LT(table[i - 1].hi, table[i].lo) << i;
      }
    }
  }
}

}  // namespace
}  // namespace shared
