// Intake of the aggregate reports other receivers mail to our domains:
// pulling report documents out of messages (plain, zipped or gzipped) and
// filing each new one once.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dmarc/report.h"

// GMime's part type, as its own header declares it.
typedef struct _GMimeObject GMimeObject;

namespace dmarc {

// Where reports are filed.
class ReportStore {
 public:
  virtual ~ReportStore() = default;
  // True when newly stored, false when a report with that id exists.
  virtual base::Result<bool> InsertDMARCReport(std::string_view fromDomain,
                                               std::string_view reportID,
                                               std::string_view messageID,
                                               std::string_view reportXML, std::string_view policyP,
                                               std::string_view policySP, int64_t policyPct,
                                               int64_t rawRecords) = 0;
};

// The mailbox reports are read from.
class MailboxLister {
 public:
  virtual ~MailboxLister() = default;
  virtual base::Result<std::vector<std::string>> ListMessages(std::string_view domain,
                                                              std::string_view user,
                                                              std::string_view folder) const = 0;
  virtual base::Result<std::string> GetMessage(std::string_view domain, std::string_view user,
                                               std::string_view folder,
                                               std::string_view name) const = 0;
};

struct ScanResult {
  int64_t Scanned = 0;
  int64_t Stored = 0;
  int64_t Skipped = 0;
  std::vector<Digest> Digests;  // of the newly stored reports
};

// What a report must show before it is filed: anyone can mail a report
// to the rua address, so only those about our own domains, in messages
// whose sender our MX saw pass DMARC, count.
struct Trust {
  std::set<std::string> HostedDomains;  // lower case
  // The authserv-id our MX writes into the Authentication-Results field it
  // puts first in every stored message: its host name.
  std::string AuthServID;
};

// Reads every message of the account's inbox and files the reports found.
// A message without our Authentication-Results field first, showing
// dmarc=pass for its From domain, and a report about a domain not hosted
// here are skipped with a log line saying why. Only a mailbox that cannot
// be listed is an error; messages are left as they are, so a later scan
// finds their reports already filed.
base::Result<ScanResult> ScanAccount(ReportStore& store, const MailboxLister& mailbox,
                                     std::string_view domain, std::string_view user,
                                     const Trust& trust);

struct Extracted {
  std::vector<std::string> Documents;
  std::string MessageID;
  // The domain of the one address in From, lower case; empty when there
  // is none or more than one.
  std::string FromDomain;
};

// The From domain when the message begins with an Authentication-Results
// field of authservID showing dmarc=pass for it; otherwise why not.
base::Result<std::string> authenticatedFrom(std::string_view message, std::string_view fromDomain,
                                            std::string_view authservID);

// The report documents a message carries and its Message-Id.
Extracted extractReportXMLs(std::string_view message);

// Trimmed text that looks like an XML document (or a bare feedback element),
// with a leading byte-order mark allowed and at most kMaxXMLDocument bytes.
bool isXMLDoc(std::string_view data);

// The filename parameter of Content-Disposition, else the name parameter of
// Content-Type, trimmed; empty when neither is there.
std::string attachmentName(GMimeObject* part);

// MIME parts deeper than this are not looked at.
inline constexpr int kMaxMIMEDepth = 32;

}  // namespace dmarc
