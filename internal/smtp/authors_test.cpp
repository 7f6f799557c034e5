/*
 * Checks parseAddressList against a table of header values; each case gives either the addresses
 * expected in order or nullopt for a value that must be refused whole. The accepted cases cover
 * display names, quoted strings and comments holding an "@", groups, source routes and space
 * around "@". The refused ones leave room for a second address beside the one read, or leave
 * brackets, quotes or comments open.
 */
#include "internal/smtp/authors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace smtp {
namespace {

TEST(Authors, AddressLists) {
  using List = std::vector<std::string>;
  struct Case {
    std::string value;
    std::optional<List> addresses;
  } cases[] = {
      {"alice@local.test", List{"alice@local.test"}},
      {"Alice <Alice@Local.Test>", List{"Alice@Local.Test"}},
      {"\"Boss, the\" <ceo@example.test>", List{"ceo@example.test"}},
      {"\"alice@local.test\" <ceo@example.test>", List{"ceo@example.test"}},
      {"(alice@local.test) ceo@example.test (comment)", List{"ceo@example.test"}},
      {"Alice (a <comment>) <alice@local.test>, bob@local.test",
       List{"alice@local.test", "bob@local.test"}},
      {"team: alice@local.test, Boss <ceo@example.test>;, bob@local.test",
       List{"alice@local.test", "ceo@example.test", "bob@local.test"}},
      {"undisclosed-recipients:;", List{}},
      {"<@relay.test,@other.test:ceo@example.test>", List{"ceo@example.test"}},
      {"alice @ local.test", List{"alice@local.test"}},
      {"\"a\\\"b\"@example.test", List{"\"a\\\"b\"@example.test"}},
      {"", List{}},
      // What could hide an address, or is none.
      {"alice@local.test <ceo@example.test>", std::nullopt},
      {"Alice <alice@local.test> ceo@example.test", std::nullopt},
      {"<alice@local.test><ceo@example.test>", std::nullopt},
      {"Alice <alice@local.test", std::nullopt},
      {"alice@local.test>", std::nullopt},
      {"\"open quote <ceo@example.test>", std::nullopt},
      {"(open comment ceo@example.test", std::nullopt},
      {"just a name", std::nullopt},
      {"@example.test", std::nullopt},
      {"ceo@", std::nullopt},
      {"team: a@b.test", std::nullopt},
      {"a@b.test;", std::nullopt},
  };
  // EXPECT_EQ compares the optionals, so an empty list stays apart from a refusal: "" gives an
  // empty list while "just a name" gives nullopt.
  for (const Case& item : cases) {
    EXPECT_EQ(parseAddressList(item.value), item.addresses) << item.value;
  }
}

}  // namespace
}  // namespace smtp
