// Store is the database handle of the mail server and its directory: the
// hosted domains, mail accounts and alias groups, the authentication results
// of received mail and the DMARC report records.
//
// Every operation may be called from any thread; each one borrows a pooled
// connection for its own duration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/timefmt.h"

namespace store {

struct Domain {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string OwnerID;  // empty when the domain has no owner
  std::string Status;
  std::string MailHostname;  // empty: the daemon's own host name serves it
  Time CreatedAt{};
};

struct EmailAccount {
  std::string ID;
  std::string DomainID;
  std::string UserID;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaMB = 0;
  std::string Status;
  Time CreatedAt{};
  std::string Email;       // local part "@" domain name; empty without a domain row
  std::string DomainName;  // empty without a domain row
  int64_t UsedMB = 0;      // filled by callers that measure the mailbox
};

struct EmailGroup {
  std::string ID;
  std::string DomainID;
  std::string Name;  // the local part of the group address
  std::vector<std::string> Members;
  Time CreatedAt{};
};

// The sender-authentication results of one message stored locally.
struct InboundAuth {
  std::string MessagePath;
  std::string PeerIP;
  std::string PeerTLS;
  std::string HELO;
  std::string EnvFrom;
  std::string EnvTo;
  std::string SPFResult;
  std::string SPFDetail;
  std::string DKIMResult;
  std::string DKIMDomain;
  std::string DMARCResult;
  std::string DMARCPolicy;
  std::string HeaderFrom;
};

// One inbound_auth row read back for an aggregate report.
struct InboundRow {
  std::string PeerIP;
  std::string EnvFrom;
  std::string HeaderFrom;
  std::string SPFResult;
  std::string DKIMResult;
  std::string DKIMDomain;
  std::string DMARCResult;
  Time ReceivedAt{};
};

// The member list of a group and whether the group exists.
struct GroupLookup {
  std::vector<std::string> Members;
  bool Found = false;
};

class Store {
 public:
  explicit Store(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // The shared handle, for components that run their own statements
  // (the outbound queue, the DKIM key store).
  const std::shared_ptr<DB>& Handle() const { return db_; }
  base::Result<void> Close();

  // Domains.
  base::Result<void> CreateDomain(const Domain& d);
  // The same, unless a domain of that name (in any case) exists: then it
  // fails with kAlreadyExists. The check and the insert are one write
  // transaction, so two callers at once (two processes included) cannot
  // both insert the name; the schema has no unique index on it.
  base::Result<void> CreateDomainIfAbsent(const Domain& d);
  base::Result<std::optional<Domain>> GetDomain(std::string_view id);
  base::Result<std::optional<Domain>> GetDomainByName(std::string_view name);
  base::Result<std::string> GetDomainIDByName(std::string_view name);
  base::Result<std::vector<Domain>> ListDomainsPaged(int64_t offset, int64_t limit);
  // Changes the named columns; only name, type, owner_id, status and
  // mail_hostname may be named.
  base::Result<void> UpdateDomain(std::string_view id, const std::map<std::string, Value>& fields);

  // Accounts.
  base::Result<void> CreateEmailAccount(EmailAccount& a);
  base::Result<EmailAccount> GetEmailAccount(std::string_view id);
  base::Result<EmailAccount> GetEmailAccountByEmail(std::string_view address);
  base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address);
  base::Result<std::vector<EmailAccount>> ListEmailAccountsPaged(std::string_view domain_id,
                                                                 int64_t offset, int64_t limit);
  // Quota in megabytes; 0 for an unknown account or any failure.
  base::Result<int64_t> QuotaFor(std::string_view local_part, std::string_view domain);

  // Groups.
  base::Result<void> CreateEmailGroup(const EmailGroup& g);
  // The same, unless the domain has a group of that name (in any case):
  // kAlreadyExists then. Checked and inserted in one write transaction.
  base::Result<void> CreateEmailGroupIfAbsent(const EmailGroup& g);
  base::Result<std::optional<EmailGroup>> GetEmailGroup(std::string_view domain,
                                                        std::string_view name);
  base::Result<GroupLookup> GroupMembers(std::string_view domain, std::string_view name);
  base::Result<std::vector<EmailGroup>> ListEmailGroups(std::string_view domain_id);
  base::Result<void> UpdateEmailGroup(std::string_view id, const std::vector<std::string>& members);
  base::Result<void> DeleteEmailGroup(std::string_view id);

  // Authentication results and DMARC reports.
  base::Result<void> RecordInboundAuth(const InboundAuth& record);
  // All of them in one transaction: one commit, so one wait for the disk.
  base::Result<void> RecordInboundAuth(std::span<const InboundAuth> records);
  base::Result<std::vector<InboundRow>> InboundAuthForReport(Time begin, Time end);
  base::Result<bool> InsertDMARCReport(std::string_view from_domain, std::string_view report_id,
                                       std::string_view message_id, std::string_view report_xml,
                                       std::string_view policy_p, std::string_view policy_sp,
                                       int64_t policy_pct, int64_t raw_records);
  base::Result<bool> FindDMARCReportOut(std::string_view report_domain, Time period_begin);
  base::Result<void> InsertDMARCReportOut(std::string_view report_domain, std::string_view rua,
                                          Time period_begin, Time period_end,
                                          std::string_view report_xml);

 private:
  std::shared_ptr<DB> db_;
};

// Opens (creating as needed) and migrates the database file at path.
base::Result<std::unique_ptr<Store>> NewStore(const std::string& path);

// Splits an address at its first "@"; without one, the domain is empty.
std::pair<std::string, std::string> splitEmail(std::string_view address);
// The same, both halves lower-cased.
std::pair<std::string, std::string> splitEmailLocal(std::string_view address);

// Group members as a compact JSON array of strings, with <, > and & escaped.
std::string encodeMembers(const std::vector<std::string>& members);
base::Result<std::vector<std::string>> decodeMembers(std::string_view json);

// An SQL identifier in double quotes, inner quotes doubled.
std::string quoteIdentifier(std::string_view name);

// 16 random bytes as 32 lower-case hex digits.
base::Result<std::string> newReportID();
// The same, but never failing: when the random source fails, "t-" and the
// current time in nanoseconds. Rows of received or queued mail use it, since
// mail must never be refused for want of randomness.
std::string NewRowID();

}  // namespace store
