// The system resolver against a real nsd on loopback (answers as a real
// server gives them) and against stub servers that stay silent or answer
// wrongly on purpose.
#include "internal/dns/system_resolver.h"

#include <arpa/nameser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <thread>

#include "internal/base/tempdir_for_test.h"
#include "internal/dns/answers.h"
#include "internal/dns/exchange.h"
#include "internal/dns/server_address.h"
#include "internal/dns/test_nsd.h"
#include "internal/dns/test_stub_server.h"

namespace dns {
namespace {

using base::ErrorKind;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// 255 bytes is the most one TXT character string can hold, since its length is a single byte;
// pairing it with "tail" checks that the strings of one record are joined.
const std::string kLongString(255, 'a');

std::string ZoneText() {
  return "@        IN SOA ns admin 1 3600 600 86400 300\n"
         "@        IN NS ns\n"
         "ns       IN A 127.0.0.1\n"
         "www      IN A 192.0.2.1\n"
         "www      IN A 192.0.2.2\n"
         "www      IN AAAA 2001:db8::1\n"
         "v6only   IN AAAA 2001:db8::2\n"
         "alias    IN CNAME www\n"
         "@        IN MX 20 late.mx\n"
         "@        IN MX 10 equal-a.mx\n"
         "@        IN MX 10 equal-b.mx\n"
         "@        IN MX 10 equal-c.mx\n"
         "@        IN MX 5 top.example.net.\n"
         "nullmx   IN MX 0 .\n"
         "txt      IN TXT \"v=spf1 \" \"include:a.test \" \"-all\"\n"
         "txt      IN TXT \"second\"\n"
         "long     IN TXT \"" +
         kLongString + "\" \"tail\"\n";
}

class NsdTest : public testing::Test {
 protected:
  // One nsd serves the whole suite. release() hands it to the static raw pointer, which
  // TearDownTestSuite deletes. A failed ASSERT here does not skip the tests, so SetUp checks nsd_
  // again.
  static void SetUpTestSuite() {
    auto started = TestNsd::Start({{"example.test", ZoneText()}});
    ASSERT_TRUE(started) << started.error().Message();
    nsd_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete nsd_;
    nsd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nsd_, nullptr);
    // Each test gets a fresh resolver with default ServerOptions: UDP with TCP fallback and
    // resolv.conf's timeout.
    auto made = SystemResolver::ForServers({nsd_->Address()});
    ASSERT_TRUE(made) << made.error().Message();
    resolver_ = *made;
  }

  // Ten seconds is far beyond a loopback answer, so only a real failure can end these lookups with
  // an error.
  static base::Context Ctx() {
    return base::Context::Background().WithTimeout(std::chrono::seconds(10));
  }

  static TestNsd* nsd_;
  std::shared_ptr<SystemResolver> resolver_;
};

TestNsd* NsdTest::nsd_ = nullptr;

TEST_F(NsdTest, LookupHostGivesIPv4ThenIPv6Addresses) {
  auto www = resolver_->LookupHost(Ctx(), "www.example.test");
  ASSERT_TRUE(www) << www.error().Message();
  // Three addresses: two A and one AAAA. The two A records may come in any order, but the AAAA
  // address must come last.
  ASSERT_EQ(www->size(), 3u);
  EXPECT_THAT(std::vector<std::string>(www->begin(), www->begin() + 2),
              UnorderedElementsAre("192.0.2.1", "192.0.2.2"));
  EXPECT_EQ((*www)[2], "2001:db8::1");

  auto v6 = resolver_->LookupHost(Ctx(), "v6only.example.test");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_THAT(*v6, ElementsAre("2001:db8::2"));

  // Mixed case and a final dot are accepted, and the CNAME is followed to www's three addresses.
  auto alias = resolver_->LookupHost(Ctx(), "Alias.Example.Test.");
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(alias->size(), 3u);
}

TEST_F(NsdTest, LookupMXOrdersByPreferenceAndShufflesEqualOnes) {
  std::set<std::vector<std::string>> equal_orders;
  for (int i = 0; i < 40; ++i) {
    auto mx = resolver_->LookupMX(Ctx(), "example.test");
    ASSERT_TRUE(mx) << mx.error().Message();
    ASSERT_EQ(mx->size(), 5u);
    // The preference-5 record comes first although the zone lists it last.
    EXPECT_EQ((*mx)[0].Host, "top.example.net.");
    EXPECT_EQ((*mx)[0].Pref, 5);
    std::vector<std::string> middle;
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ((*mx)[j].Pref, 10);
      middle.push_back((*mx)[j].Host);
    }
    // The relative targets come back expanded with the origin and ending in a dot.
    EXPECT_THAT(middle, UnorderedElementsAre("equal-a.mx.example.test.", "equal-b.mx.example.test.",
                                             "equal-c.mx.example.test."));
    EXPECT_EQ((*mx)[4].Host, "late.mx.example.test.");
    EXPECT_EQ((*mx)[4].Pref, 20);
    equal_orders.insert(middle);
  }
  // Always the same order of three equals in 40 draws has odds of 6^-39.
  EXPECT_GT(equal_orders.size(), 1u);

  // The null MX "." with preference 0 is an ordinary record, not a kNotFound error.
  auto null_mx = resolver_->LookupMX(Ctx(), "nullmx.example.test");
  ASSERT_TRUE(null_mx) << null_mx.error().Message();
  ASSERT_EQ(null_mx->size(), 1u);
  EXPECT_EQ((*null_mx)[0].Host, ".");
  EXPECT_EQ((*null_mx)[0].Pref, 0);
}

TEST_F(NsdTest, LookupTXTJoinsTheStringsOfEachRecord) {
  auto txt = resolver_->LookupTXT(Ctx(), "txt.example.test");
  ASSERT_TRUE(txt) << txt.error().Message();
  // The records may come in either order. The first record's three strings are joined with no
  // separator, so its spaces come from the strings themselves.
  EXPECT_THAT(*txt, UnorderedElementsAre("v=spf1 include:a.test -all", "second"));

  auto long_txt = resolver_->LookupTXT(Ctx(), "long.example.test");
  ASSERT_TRUE(long_txt) << long_txt.error().Message();
  // 255 'a' plus "tail" gives one 259-character text, longer than a single string can be.
  EXPECT_THAT(*long_txt, ElementsAre(kLongString + "tail"));
}

enum class Op { kHost, kMX, kTXT };

// Runs one lookup and keeps only what the callers look at: the error.
std::optional<base::Error> LookupError(const SystemResolver& resolver, const base::Context& ctx,
                                       Op op, std::string_view name) {
  // Any successful operation falls through to nullopt, so a returned value always means the lookup
  // failed.
  switch (op) {
    case Op::kHost:
      if (auto r = resolver.LookupHost(ctx, name); !r) return r.error();
      break;
    case Op::kMX:
      if (auto r = resolver.LookupMX(ctx, name); !r) return r.error();
      break;
    case Op::kTXT:
      if (auto r = resolver.LookupTXT(ctx, name); !r) return r.error();
      break;
  }
  return std::nullopt;
}

TEST_F(NsdTest, MissingNamesAndRecordsAreNotFoundOtherFailuresAreNot) {
  struct Case {
    Op op;
    std::string name;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Op::kHost, "missing.example.test", ErrorKind::kNotFound},  // NXDOMAIN
      {Op::kMX, "missing.example.test", ErrorKind::kNotFound},
      {Op::kTXT, "missing.example.test", ErrorKind::kNotFound},
      {Op::kHost, "txt.example.test", ErrorKind::kNotFound},    // no A, no AAAA
      {Op::kMX, "www.example.test", ErrorKind::kNotFound},      // no MX
      {Op::kTXT, "www.example.test", ErrorKind::kNotFound},     // no TXT
      {Op::kHost, "www.elsewhere.invalid", ErrorKind::kOther},  // REFUSED: not nsd's zone
      {Op::kMX, std::string("www.example.test\0evil", 21), ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = LookupError(*resolver_, Ctx(), c.op, c.name);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Kind(), c.kind) << err->Message();
    // Every error carries the "lookup " prefix that ForName adds.
    EXPECT_THAT(err->Message(), StartsWith("lookup "));
  }
}

TEST_F(NsdTest, ConcurrentLookupsFromManyThreads) {
  std::atomic<int> good = 0;
  {
    // The jthreads join when this block ends, so all increments are done before good is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto host = resolver_->LookupHost(Ctx(), "www.example.test");
          auto txt = resolver_->LookupTXT(Ctx(), "txt.example.test");
          // A lookup counts only if both are complete: three addresses for www and two TXT
          // records.
          if (host && host->size() == 3 && txt && txt->size() == 2) ++good;
        }
      });
    }
  }
  // 8 threads times 20 rounds gives 160.
  EXPECT_EQ(good.load(), 8 * 20);
}

TEST_F(NsdTest, ChannelsFollowResolvConfServersAndSearchList) {
  base::testutil::TempDir dir("lumend-resolv");
  ChannelConfig config;
  config.resolv_conf_path = dir.Path() + "/resolv.conf";
  config.resolv_conf_port = nsd_->Port();
  std::ofstream(config.resolv_conf_path) << "nameserver 127.0.0.1\nsearch example.test\n";

  // By default a name is asked as given: a missing name must not be
  // retried under the local search domain.
  const std::array<int, 1> aaaa = {ns_t_aaaa};
  ChannelPool absolute_names(config);
  // "v6only" alone is a single-label name that nsd does not serve, so without the search list it
  // gets no answer.
  auto absolute = Exchange(Ctx(), absolute_names, "v6only", aaaa);
  ASSERT_TRUE(absolute) << absolute.error().Message();
  EXPECT_FALSE(absolute->front()) << "answered although only v6only.example.test exists";

  // With the search list on, a single label is tried under the search
  // domain, as the C library does.
  config.use_search_list = true;
  ChannelPool searching(config);
  // With the search list, the same label is also asked as v6only.example.test, which exists.
  auto replies = Exchange(Ctx(), searching, "v6only", aaaa);
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_TRUE(replies->front()) << replies->front().error().Message();
  auto addresses = ParseAddresses(*replies->front(), AF_INET6);
  ASSERT_TRUE(addresses) << addresses.error().Message();
  EXPECT_THAT(*addresses, ElementsAre("2001:db8::2"));
}

TEST_F(NsdTest, KeptChannelsAreRetiredSoResolvConfEditsAreSeen) {
  base::testutil::TempDir dir("lumend-resolv");
  ChannelConfig config;
  config.resolv_conf_path = dir.Path() + "/resolv.conf";
  config.resolv_conf_port = nsd_->Port();
  config.use_search_list = true;
  std::ofstream(config.resolv_conf_path) << "nameserver 127.0.0.1\nsearch example.test\n";
  ChannelPool kept(config);
  // The zero second argument makes the pool replace its channel instead of reusing it, as the
  // assertions below show.
  ChannelPool retired_at_once(config, std::chrono::seconds(0));
  const std::array<int, 1> aaaa = {ns_t_aaaa};
  auto found = [&](ChannelPool& pool) {
    auto replies = Exchange(Ctx(), pool, "v6only", aaaa);
    return replies && replies->front().has_value();
  };
  // These first lookups create each pool's channel while the file still names example.test.
  ASSERT_TRUE(found(kept));
  ASSERT_TRUE(found(retired_at_once));

  // After the rewrite, the kept channel still searches example.test and finds the name. A newly
  // made channel reads elsewhere.test, which nsd does not serve.
  std::ofstream(config.resolv_conf_path, std::ios::trunc)
      << "nameserver 127.0.0.1\nsearch elsewhere.test\n";
  EXPECT_TRUE(found(kept)) << "the kept channel was not reused";
  EXPECT_FALSE(found(retired_at_once)) << "a new channel still searched the old domain";
}

size_t OpenDescriptors() {
  // Counts the entries of /proc/self/fd, the process's open descriptors.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

TEST_F(NsdTest, AKeptChannelHoldsNoSocketBetweenLookups) {
  // Each lookup must ask from a socket (and source port) of its own: a
  // socket kept open across lookups would make answers easier to forge.
  ASSERT_TRUE(resolver_->LookupTXT(Ctx(), "txt.example.test"));
  const size_t before = OpenDescriptors();
  ASSERT_TRUE(resolver_->LookupHost(Ctx(), "www.example.test"));
  // An equal count means the lookup's sockets were closed by the time it returned, and the kept
  // channel holds none.
  EXPECT_EQ(OpenDescriptors(), before);
}

// ---- servers that never answer or answer wrongly ----

TEST(SilentServerTest, LookupsTimeOutWithinTheDeadline) {
  auto silent = SilentSocket::Bind();
  ASSERT_TRUE(silent);
  auto resolver = SystemResolver::ForServers({(*silent)->Address()});
  ASSERT_TRUE(resolver);
  for (Op op : {Op::kHost, Op::kMX, Op::kTXT}) {
    const auto deadline = milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // Each operation gets its own 300 ms deadline against a server that never answers.
    auto err = LookupError(**resolver, base::Context::Background().WithTimeout(deadline), op,
                           "a.example.test");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Kind(), ErrorKind::kTimeout) << err->Message();
    // The lookup must run until the deadline, not fail early, with up to 1.5 s slack for
    // scheduling.
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + milliseconds(1500));
  }
  // A deadline already passed sends nothing and fails at once.
  auto err = LookupError(**resolver, base::Context::Background().WithTimeout(milliseconds(0)),
                         Op::kMX, "x.test");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind(), ErrorKind::kTimeout);
}

TEST(SilentServerTest, StopTokenEndsALookupThatWaits) {
  auto silent = SilentSocket::Bind();
  ASSERT_TRUE(silent);
  auto resolver = SystemResolver::ForServers({(*silent)->Address()});
  ASSERT_TRUE(resolver);
  std::stop_source stop;
  // Stop as soon as the query has reached the server, so the lookup is waiting.
  std::jthread stopper([&] {
    (*silent)->Receive();
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The 30 s timeout lies far past the 10 s bound below, so only the stop can end the lookup in
  // time, and the kind must be kCanceled.
  auto ctx = base::Context::Background()
                 .WithTimeout(std::chrono::seconds(30))
                 .WithStopToken(stop.get_token());
  auto err = LookupError(**resolver, ctx, Op::kTXT, "a.example.test");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind(), ErrorKind::kCanceled) << err->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// An answer record header: a pointer to the question's name, then type,
// class IN, TTL 300 and the given data length.
Bytes RecordHeader(uint16_t type, uint16_t rdlength) {
  // 0xc0 0x0c is a compression pointer to offset 12, where the question name starts right after
  // the 12-byte header. Type and data length are big-endian, class is 1, and the TTL bytes 0, 0,
  // 1, 0x2c make 300.
  return {0xc0,
          0x0c,
          static_cast<unsigned char>(type >> 8),
          static_cast<unsigned char>(type),
          0,
          1,
          0,
          0,
          1,
          0x2c,
          static_cast<unsigned char>(rdlength >> 8),
          static_cast<unsigned char>(rdlength)};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MisbehavingServerTest, BadAnswersAreErrorsNeverCrashes) {
  // Data length 7 = preference (2) + length byte and "mx" (3) + pointer to the question name (2),
  // giving "mx.a.example.test.".
  const Bytes mx_record = Concat(RecordHeader(15, 7), {0, 10, 2, 'm', 'x', 0xc0, 0x0c});
  struct Case {
    std::string what;
    Op op;
    std::function<Bytes(const Bytes& query)> reply;
    bool udp_only;
    ErrorKind kind;
  };
  // The first three cases pass response codes 2, 5 and 3 (SERVFAIL, REFUSED, NXDOMAIN); only
  // NXDOMAIN counts as kNotFound.
  const Case cases[] = {
      {"SERVFAIL", Op::kMX, [](const Bytes& q) { return ReplyTo(q, 2, 0, {}); }, false,
       ErrorKind::kOther},
      {"REFUSED", Op::kHost, [](const Bytes& q) { return ReplyTo(q, 5, 0, {}); }, false,
       ErrorKind::kOther},
      {"NXDOMAIN", Op::kTXT, [](const Bytes& q) { return ReplyTo(q, 3, 0, {}); }, false,
       ErrorKind::kNotFound},
      {"answer count without answers", Op::kMX, [](const Bytes& q) { return ReplyTo(q, 0, 1, {}); },
       false, ErrorKind::kOther},
      {"record longer than the packet", Op::kMX,
       [](const Bytes& q) {
         // The record claims 40 data bytes, but only 4 follow before the packet ends.
         return ReplyTo(q, 0, 1, Concat(RecordHeader(15, 40), {0, 10, 2, 'm'}));
       },
       false, ErrorKind::kOther},
      {"name pointing at itself", Op::kHost,
       [](const Bytes& q) {
         // at is the length of a reply without records, which is where the answer's name begins.
         // The two pointer bytes encode at itself, so following the pointer leads back to the same
         // spot; for at = 32 they would be 0xc0 and 0x20.
         const size_t at = ReplyTo(q, 0, 0, {}).size();
         Bytes self = {static_cast<unsigned char>(0xc0 | (at >> 8)),
                       static_cast<unsigned char>(at)};
         // After the looping name come type A, class IN, TTL 300, data length 4 and 127.0.0.1.
         return ReplyTo(q, 0, 1, Concat(self, {0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, 127, 0, 0, 1}));
       },
       false, ErrorKind::kOther},
      {"TXT string longer than its record", Op::kTXT,
       [](const Bytes& q) {
         // The first string's length byte says 50, but the record's data length of 5 leaves room
         // for only 4 bytes.
         return ReplyTo(q, 0, 1, Concat(RecordHeader(16, 5), {50, 'a', 'b', 'c', 'd'}));
       },
       false, ErrorKind::kOther},
      {"address cut short by the packet end", Op::kHost,
       [](const Bytes& q) {
         // Data length 4 with only three address bytes before the packet ends.
         return ReplyTo(q, 0, 1, Concat(RecordHeader(1, 4), {127, 0, 0}));
       },
       false, ErrorKind::kOther},
      {"only a record of another type", Op::kMX,
       [](const Bytes& q) {
         // An A record in reply to an MX query leaves no MX answer, which is treated like no data.
         return ReplyTo(q, 0, 1, Concat(RecordHeader(1, 4), {192, 0, 2, 1}));
       },
       false, ErrorKind::kNotFound},
      {"truncated, UDP only", Op::kMX,
       [&](const Bytes& q) { return ReplyTo(q, 0x0200, 1, mx_record); }, true, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh stub per case; the handler reaches the case through the loop reference.
    auto stub = StubServer::Start(
        [&](const Bytes& query) -> std::optional<Bytes> { return c.reply(query); });
    ASSERT_TRUE(stub);
    SystemResolver::ServerOptions options;
    options.UDPOnly = c.udp_only;
    auto resolver = SystemResolver::ForServers({(*stub)->Address()}, options);
    ASSERT_TRUE(resolver);
    auto err =
        LookupError(**resolver, base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                    c.op, "a.example.test");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Kind(), c.kind) << err->Message();
  }
}

TEST(SilentServerTest, ALookupCutShortLeavesNoChannelBehindForTheNext) {
  // The first query goes unanswered until its deadline; later ones are
  // answered. The next lookup must get a clean channel, not one that still
  // holds the abandoned query (whose reply slot is gone).
  std::atomic<int> seen = 0;
  auto stub = StubServer::Start([&](const Bytes& q) -> std::optional<Bytes> {
    // Only the first query sees seen == 0 and gets no reply; every later query is answered.
    if (seen++ == 0) return std::nullopt;
    return ReplyTo(q, 0, 1, Concat(RecordHeader(15, 7), {0, 10, 2, 'm', 'x', 0xc0, 0x0c}));
  });
  ASSERT_TRUE(stub);
  auto resolver = SystemResolver::ForServers({(*stub)->Address()});
  ASSERT_TRUE(resolver);
  // 200 ms ends the first lookup with its query still unanswered.
  auto cut = (*resolver)->LookupMX(base::Context::Background().WithTimeout(milliseconds(200)),
                                   "a.example.test");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Kind(), ErrorKind::kTimeout);
  // Three further lookups, each with 5 s, must all be answered.
  for (int i = 0; i < 3; ++i) {
    auto mx = (*resolver)->LookupMX(
        base::Context::Background().WithTimeout(std::chrono::seconds(5)), "a.example.test");
    ASSERT_TRUE(mx) << mx.error().Message();
    EXPECT_EQ(mx->front().Host, "mx.a.example.test.");
  }
}

TEST(MisbehavingServerTest, WellFormedStubAnswerIsRead) {
  // The stub itself must be right for the cases above to mean anything.
  auto stub = StubServer::Start([](const Bytes& q) -> std::optional<Bytes> {
    // The same well-formed MX record as mx_record in the cases above.
    return ReplyTo(q, 0, 1, Concat(RecordHeader(15, 7), {0, 10, 2, 'm', 'x', 0xc0, 0x0c}));
  });
  ASSERT_TRUE(stub);
  auto resolver = SystemResolver::ForServers({(*stub)->Address()});
  ASSERT_TRUE(resolver);
  auto mx = (*resolver)->LookupMX(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                                  "a.example.test");
  ASSERT_TRUE(mx) << mx.error().Message();
  ASSERT_EQ(mx->size(), 1u);
  EXPECT_EQ((*mx)[0].Host, "mx.a.example.test.");
  EXPECT_EQ((*mx)[0].Pref, 10);
}

// ---- configuration ----

TEST(ServerAddressTest, ParsesTheThreeForms) {
  // "[::1]" and bare "::1" both get port 53 and print in brackets; 65535 is the highest port
  // accepted.
  const std::pair<std::string, std::string> good[] = {
      {"192.0.2.1", "192.0.2.1:53"},
      {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"[2001:db8::1]:53", "[2001:db8::1]:53"},
      {"[::1]", "[::1]:53"},
      {"::1", "[::1]:53"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
  };
  for (const auto& [text, want] : good) {
    auto parsed = ParseServerAddress(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->Text(), want);
  }
  // Refused: host names, an empty, zero, too large or signed port, two ports, IPv4 in brackets, a
  // non-numeric port, no colon after the bracket, and a leading blank, since this parser does no
  // trimming.
  for (std::string_view bad :
       {"", "ns.example.test", "ns.example.test:53", "192.0.2.1:", "192.0.2.1:0", "192.0.2.1:65536",
        "192.0.2.1:53:53", "[192.0.2.1]:53", "[::1]:x", "[::1]53", "192.0.2.1:+53", " 192.0.2.1"}) {
    EXPECT_FALSE(ParseServerAddress(bad)) << bad;
  }
  // ForServers fails for an empty list and for any list with one bad entry.
  EXPECT_FALSE(SystemResolver::ForServers({}));
  EXPECT_FALSE(SystemResolver::ForServers({"192.0.2.1", "nonsense"}));
}

}  // namespace
}  // namespace dns
