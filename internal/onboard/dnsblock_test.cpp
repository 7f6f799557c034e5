// The DNS plan, line by line, for a mail host inside the domain and for one
// in another domain, and the default mail host name.
#include "internal/onboard/dnsblock.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/onboard/onboard.h"

namespace onboard {
namespace {

TEST(DNSBlockTest, MailHostInsideTheDomainIsWrittenRelative) {
  const std::string block =
      DNSBlock(" Example.TEST ", "MX.example.test", "mail", "v=DKIM1; k=rsa; p=AAAA",
               "192.0.2.10, 2001:db8::10", "20261214");
  const std::vector<std::string> want = {
      "# DNS for example.test — mail via mx.example.test",
      "# Proxy/CDN must be OFF (grey cloud) on mail hostnames.",
      "",
      "# 1. Route mail here",
      "@\tMX\t10 mx.example.test",
      "",
      "# 2. Mail hostname must resolve to THIS server (192.0.2.10, 2001:db8::10)",
      "mx\tA\t<THIS-SERVER-IP>",
      "",
      "# 3. SPF: authorize this MX as sender",
      "@\tTXT\tv=spf1 mx -all",
      "",
      "# 4. DKIM public key (already generated server-side)",
      "mail._domainkey\tTXT\tv=DKIM1; k=rsa; p=AAAA",
      "",
      "# 5. DMARC: quarantine on fail, reports to postmaster",
      "_dmarc\tTXT\tv=DMARC1; p=quarantine; rua=mailto:postmaster@example.test",
      "",
      "# 6. MTA-STS + autoconfig + TLS reports",
      "_mta-sts.mx\tTXT\tv=STSv1; id=20261214",
      "autoconfig\tA\t<THIS-SERVER-IP>   # grey cloud; enables Thunderbird zero-config",
      "_smtp._tls\tTXT\tv=TLSRPTv1; rua=mailto:postmaster@example.test",
      "",
      "# 7. Client auto-discovery (RFC 6186)",
      "_imaps._tcp\tSRV\t0 1 993 mx.example.test",
      "_submission._tcp\tSRV\t0 1 587 mx.example.test",
      "",  // the block ends with a line feed
  };
  EXPECT_EQ(base::Split(block, '\n'), want);
}

TEST(DNSBlockTest, MailHostElsewhereIsWrittenInFull) {
  const std::vector<std::string> lines =
      base::Split(DNSBlock("example.test", "mail.provider.test", "s1", "v=DKIM1; k=rsa; p=B",
                           "this server's public IP", "20270101"),
                  '\n');
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "# DNS for example.test — mail via mail.provider.test");
  EXPECT_EQ(lines[4], "@\tMX\t10 mail.provider.test");
  EXPECT_EQ(lines[6], "# 2. Mail hostname must resolve to THIS server (this server's public IP)");
  EXPECT_EQ(lines[7], "mail.provider.test\tA\t<THIS-SERVER-IP>");
  EXPECT_EQ(lines[13], "s1._domainkey\tTXT\tv=DKIM1; k=rsa; p=B");
  EXPECT_EQ(lines[19], "_mta-sts.mail.provider.test\tTXT\tv=STSv1; id=20270101");
  EXPECT_EQ(lines[24], "_imaps._tcp\tSRV\t0 1 993 mail.provider.test");
  EXPECT_EQ(lines[25], "_submission._tcp\tSRV\t0 1 587 mail.provider.test");

  // A host that only ends like the domain, without the dot, is not inside it.
  const std::vector<std::string> near =
      base::Split(DNSBlock("example.test", "notexample.test", "s", "v", "ip", "1"), '\n');
  EXPECT_EQ(near[7], "notexample.test\tA\t<THIS-SERVER-IP>");
}

// Each source address gets its PTR line under its reverse name, in full
// since it lives outside the domain's zone; without one nothing is added.
TEST(DNSBlockTest, OutboundBlockNamesTheSourcesAndTheirPTR) {
  EXPECT_EQ(OutboundBlock({}, "mx.example.test"), "");
  EXPECT_EQ(OutboundBlock({"192.0.2.1", "2001:db8::25"}, " MX.Example.test "),
            "# 8. Outbound mail leaves from 192.0.2.1, 2001:db8::25: its reverse DNS (PTR, set by "
            "whoever hosts the address) must name mx.example.test\n"
            "1.2.0.192.in-addr.arpa.\tPTR\tmx.example.test.\n"
            "5.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.\tPTR\t"
            "mx.example.test.\n");
}

TEST(DNSBlockTest, DefaultMailHostname) {
  EXPECT_EQ(DefaultMailHostname("  Example.TEST\t"), "mx.example.test");
}

}  // namespace
}  // namespace onboard
