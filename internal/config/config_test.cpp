/*
 * Tests Load against the real process environment: each case sets or clears variables through
 * ScopedEnv, whose destructor puts back the previous state, so a case leaves nothing behind for
 * the next. The cases cover the port, flag and list rules, the ACME cache path derived from the
 * database path, trimming of plain text, and the choice of outbound source addresses.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace config {
namespace {

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv, since the pointer getenv returned may not
  // stay valid once the variable changes.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left as empty text.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as the pointer it was given; every caller here passes a string literal, which outlives
  // the object.
  const char* name_;
  std::optional<std::string> old_;
};

// Only these four variables are cleared or blanked; the expectations also assume the other
// TOLVEN_MAIL_* variables are unset.
TEST(ConfigTest, DefaultsWithEmptyEnvironment) {
  ScopedEnv db("TOLVEN_MAIL_DB", std::nullopt);
  // White space only counts as unset, so the default hostname is expected.
  ScopedEnv host("TOLVEN_MAIL_HOSTNAME", "   ");
  ScopedEnv zones("TOLVEN_MAIL_DNSBL_ZONES", std::nullopt);
  ScopedEnv mx("TOLVEN_MAIL_MX_PORT", std::nullopt);
  const Config c = Load();
  EXPECT_EQ(c.BindHost, "0.0.0.0");
  EXPECT_EQ(c.MXPort, 25);
  EXPECT_EQ(c.SMTPPort, 587);
  EXPECT_EQ(c.SMTPSPort, 465);
  EXPECT_EQ(c.IMAPPort, 993);
  EXPECT_EQ(c.ACMEHTTPPort, 80);
  EXPECT_EQ(c.MailDir, "/var/mail/tolven");
  EXPECT_EQ(c.DBPath, "/var/lib/tolven-mail/mail.db");
  // The cache directory follows the default database path when no cache variable is set.
  EXPECT_EQ(c.ACMECacheDir, "/var/lib/tolven-mail/acme-cache");
  EXPECT_EQ(c.Hostname, kDefaultHostname);
  EXPECT_EQ(c.DKIMSelector, "mail");
  EXPECT_EQ(c.DNSMeshSuffixes, kDefaultMeshSuffix);
  EXPECT_THAT(c.DNSBLZones, testing::ElementsAre(std::string(kDefaultDNSBLZone)));
  EXPECT_TRUE(c.DMARCEnforce);
  EXPECT_TRUE(c.DNSBLEnable);
  EXPECT_FALSE(c.ACMEEnable);
  EXPECT_FALSE(c.MXRequireTLS);
  EXPECT_FALSE(c.HideClientIP);
}

TEST(ConfigTest, PortRule) {
  struct Case {
    std::optional<std::string> value;
    // Values are trimmed before parsing, so " 2525 " reads as 2525 while "2 5" stops at the space;
    // "0x19" stops after the 0; the 20-digit value overflows int64_t; each failure gives the
    // default 25.
    int64_t want;
  } cases[] = {
      {std::nullopt, 25},
      {"", 25},
      {"0", 25},
      {"65536", 25},
      {"-1", 25},
      {"25x", 25},
      {"2 5", 25},
      {" 2525 ", 2525},
      {"1", 1},
      {"65535", 65535},
      {"+2525", 2525},
      {"0x19", 25},
      {"99999999999999999999", 25},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOLVEN_MAIL_MX_PORT", c.value);
    EXPECT_EQ(Load().MXPort, c.want) << c.value.value_or("<unset>");
  }
}

// DMARC_ENFORCE defaults to on, so blank text and unknown words such as "disabled" or "2" read as
// true.
TEST(ConfigTest, FlagRule) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"Off", false}, {"NO", false},  {"0", false}, {" false ", false}, {"on", true}, {"Yes", true},
      {"1", true},    {"TRUE", true}, {"", true},   {"disabled", true}, {"2", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOLVEN_MAIL_DMARC_ENFORCE", c.value);
    EXPECT_EQ(Load().DMARCEnforce, c.want) << c.value;
  }
  // A flag whose default is off reads the same words.
  for (const auto& [value, want] : {std::pair<std::string, bool>{"yes", true}, {"off", false},
                                    {"junk", false}}) {
    // HideClientIP defaults to off, so the unknown word "junk" reads as false here.
    ScopedEnv env("TOLVEN_MAIL_HIDE_CLIENT_IP", value);
    EXPECT_EQ(Load().HideClientIP, want) << value;
  }
}

TEST(ConfigTest, ListRule) {
  {
    ScopedEnv env("TOLVEN_MAIL_DNSBL_ZONES", "  a.example , ,b.example ,");
    EXPECT_THAT(Load().DNSBLZones, testing::ElementsAre("a.example", "b.example"));
  }
  {
    // A lone comma is not blank, so getstring keeps it and splitList drops both empty pieces,
    // leaving no zones; blank text instead gives the default zone.
    ScopedEnv env("TOLVEN_MAIL_DNSBL_ZONES", ",");
    EXPECT_TRUE(Load().DNSBLZones.empty());
  }
  {
    ScopedEnv env("TOLVEN_MAIL_DNSBL_ZONES", "  ");
    EXPECT_THAT(Load().DNSBLZones, testing::ElementsAre(std::string(kDefaultDNSBLZone)));
  }
  EXPECT_THAT(splitList("x,x"), testing::ElementsAre("x", "x"));
}

TEST(ConfigTest, AcmeCacheFollowsDatabasePath) {
  struct Case {
    std::string db, want;
  } cases[] = {
      {"mail.db", "acme-cache"},
      {"./mail.db", "acme-cache"},
      {"/srv/mail/mail.db", "/srv/mail/acme-cache"},
      {"/mail.db", "/acme-cache"},
      {"var/x.db", "var/acme-cache"},
  };
  // Cleared so the cache directory is derived; "./mail.db" gives the bare name because its
  // directory part is ".".
  ScopedEnv cache("TOLVEN_MAIL_ACME_CACHE", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv env("TOLVEN_MAIL_DB", c.db);
    EXPECT_EQ(Load().ACMECacheDir, c.want) << c.db;
  }
  ScopedEnv db("TOLVEN_MAIL_DB", "/srv/mail/mail.db");
  // An explicit cache directory is trimmed and wins over the derived one.
  ScopedEnv set("TOLVEN_MAIL_ACME_CACHE", " /certs ");
  EXPECT_EQ(Load().ACMECacheDir, "/certs");
}

TEST(ConfigTest, PlainTextIsTrimmed) {
  ScopedEnv env("TOLVEN_MAIL_SMARTHOST", "  relay.example:587\t");
  EXPECT_EQ(Load().Smarthost, "relay.example:587");
}

// Where outgoing connections leave from, for listen address and override as
// an operator writes them; a malformed override takes its default (none),
// so the listen address decides again.
TEST(ConfigTest, OutboundSource) {
  struct Case {
    std::optional<std::string> bind, outbound;
    std::string v4, v6;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", ""},
      {"0.0.0.0", std::nullopt, "", ""},
      {"::", std::nullopt, "", ""},
      {"127.0.0.1", std::nullopt, "", ""},
      {"[::1]", std::nullopt, "", ""},
      {"::ffff:192.0.2.1", std::nullopt, "", ""},
      {"mail.example.org", std::nullopt, "", ""},
      {" 192.0.2.1 ", std::nullopt, "192.0.2.1", ""},
      {"2001:db8::25", std::nullopt, "", "2001:db8::25"},
      {"[2001:db8::25]", "", "", "2001:db8::25"},
      {"192.0.2.1", " 198.51.100.7 , 2001:db8::7 ", "198.51.100.7", "2001:db8::7"},
      {"0.0.0.0", "2001:db8::7", "", "2001:db8::7"},
      {"192.0.2.1", "198.51.100.7,", "198.51.100.7", ""},
      {"192.0.2.1", "198.51.100.7,198.51.100.8", "192.0.2.1", ""},
      {"192.0.2.1", "mail.example.org", "192.0.2.1", ""},
      {"192.0.2.1", "198.51.100.7,2001:db8::x", "192.0.2.1", ""},
      {"192.0.2.1", "198.51.100.7/24", "192.0.2.1", ""},
      {"0.0.0.0", "300.1.1.1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind.value_or("(unset)") + " / " + c.outbound.value_or("(unset)"));
    ScopedEnv bind("TOLVEN_MAIL_BIND", c.bind);
    ScopedEnv outbound("TOLVEN_MAIL_OUTBOUND_BIND", c.outbound);
    // Goes through Load, so the environment parsing and the selection are tested together.
    const SourceAddrs source = OutboundSource(Load());
    EXPECT_EQ(source.IPv4, c.v4);
    EXPECT_EQ(source.IPv6, c.v6);
  }
}

}  // namespace
}  // namespace config
