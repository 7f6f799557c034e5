/*
 * Checks the mapping from OpenSSL reasons to result types, and, on a fresh database from
 * StoreTest, that Record counts per domain, day and result and that ForDay reads the counts back.
 */
#include "internal/tlsrpt/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/store_test_util.h"

namespace tlsrpt {
namespace {

// Some reasons contain more than one listed word, such as a self-signed certificate in a chain,
// and still map to not trusted.
TEST(CertificateResultTest, OpenSSLReasonsToResultTypes) {
  struct Case {
    std::string reason;
    bool dane;
    std::string_view want;
  } cases[] = {
      {"hostname mismatch", false, kCertificateHostMismatch},
      {"IP address mismatch", false, kCertificateHostMismatch},
      {"certificate has expired", false, kCertificateExpired},
      {"certificate is not yet valid", false, kCertificateExpired},
      {"self-signed certificate", false, kCertificateNotTrusted},
      {"unable to get local issuer certificate", false, kCertificateNotTrusted},
      {"self-signed certificate in certificate chain", false, kCertificateNotTrusted},
      {"No matching DANE TLSA records", true, kTLSAInvalid},
      {"certificate signature failure", false, kValidationFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(CertificateResult(c.reason, c.dane), c.want) << c.reason;
}

class ResultsTest : public store::StoreTest {};

TEST_F(ResultsTest, CountsPerDomainDayPolicyAndResult) {
  Results results(st_->Handle());
  // late is 23:59 on the same UTC day and day2 is midnight of the next, so these two Records
  // straddle the day boundary by one minute.
  const store::Time day1 = store::Time(std::chrono::seconds(1906545600));  // 2030-06-01 12:00 UTC
  const store::Time late = day1 + std::chrono::hours(11) + std::chrono::minutes(59);
  const store::Time day2 = day1 + std::chrono::hours(12);
  // The mixed-case domain and mail exchanger are stored lower-cased, which the lookup by
  // "far.test" and the mx_host check below rely on.
  const Result ok{.domain = "Far.test",
                  .policy_type = std::string(kPolicySTS),
                  .policy_string = "version: STSv1\nmode: enforce\nmx: mx.far.test\nmax_age: 86400",
                  .mx_host = "MX.far.test",
                  .result_type = "",
                  .detail = ""};
  Result bad = ok;
  bad.result_type = kCertificateExpired;
  bad.detail = "certificate has expired";
  ASSERT_TRUE(results.Record(ok, day1));
  ASSERT_TRUE(results.Record(ok, late));
  ASSERT_TRUE(results.Record(bad, day1));
  ASSERT_TRUE(results.Record(ok, day2));

  // Expected: ok recorded twice on day1 gives count 2, bad once gives 1, and the empty result_type
  // sorts first.
  auto first = results.ForDay("far.test", "2030-06-01");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].result.result_type, "");
  EXPECT_EQ((*first)[0].count, 2);
  EXPECT_EQ((*first)[0].result.mx_host, "mx.far.test");
  EXPECT_EQ((*first)[1].result.result_type, kCertificateExpired);
  EXPECT_EQ((*first)[1].count, 1);
  auto second = results.ForDay("far.test", "2030-06-02");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].count, 1);
  // A domain with no rows gives an empty vector, not an error.
  auto other = results.ForDay("other.test", "2030-06-01");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace tlsrpt
