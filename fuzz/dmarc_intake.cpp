// The aggregate-report intake over what arrives by mail: a whole message
// through the account scan (MIME parts, zip and gzip attachments, XML
// documents, filing), and the zip, gzip and XML readers on their own. The
// first byte picks which.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/dmarc/archive.h"
#include "internal/dmarc/ingest.h"
#include "internal/dmarc/report.h"

namespace {

class OneMessage final : public dmarc::MailboxLister {
 public:
  explicit OneMessage(std::string message) : message_(std::move(message)) {}
  base::Result<std::vector<std::string>> ListMessages(std::string_view, std::string_view,
                                                      std::string_view) const override {
    return std::vector<std::string>{"1700000000.a.host:2,S"};
  }
  base::Result<std::string> GetMessage(std::string_view, std::string_view, std::string_view,
                                       std::string_view) const override {
    return message_;
  }

 private:
  std::string message_;
};

class DiscardStore final : public dmarc::ReportStore {
 public:
  base::Result<bool> InsertDMARCReport(std::string_view, std::string_view reportID,
                                       std::string_view, std::string_view, std::string_view,
                                       std::string_view, int64_t, int64_t) override {
    return seen_.insert(std::string(reportID)).second;
  }

 private:
  std::set<std::string> seen_;
};

void ReadReport(std::string_view xml) {
  auto report = dmarc::ParseAggregateReport(xml);
  if (!report) return;
  dmarc::FormatDigest(dmarc::Summarize(*report));
  dmarc::WriteAggregateReport(*report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.Byte() & 3;
  const std::string_view rest = input.Rest();
  switch (mode) {
    case 0: {
      DiscardStore store;
      // The corpus's mails carry this host's Authentication-Results first,
      // so that the filing path is reached, not only the refusal.
      const dmarc::Trust trust{.HostedDomains = {"example.com"}, .AuthServID = "mx.example.com"};
      dmarc::ScanAccount(store, OneMessage(std::string(rest)), "example.com", "postmaster", trust);
      break;
    }
    case 1:
      for (const auto& xml : dmarc::unzipFirstXML(rest)) ReadReport(xml);
      break;
    case 2:
      if (auto xml = dmarc::gunzip(rest)) ReadReport(*xml);
      break;
    default:
      dmarc::isXMLDoc(rest);
      ReadReport(rest);
      break;
  }
  return 0;
}
