// Hosted domains: the rows of the domains table.
#include <fmt/format.h>

#include <set>

#include "internal/base/text.h"
#include "internal/store/store.h"

namespace store {
namespace {

// This column order fixes the indexes readDomain reads, 0 through 6; a change to one needs the
// same change to the other.
constexpr std::string_view kDomainColumns =
    "id, name, type, owner_id, status, created_at, mail_hostname";

// NULL columns read as empty strings; only an unparsable created_at fails the row.
base::Result<Domain> readDomain(const Row& row) {
  Domain d;
  d.ID = row.Text(0);
  d.Name = row.Text(1);
  d.Type = row.Text(2);
  d.OwnerID = row.Text(3);
  d.Status = row.Text(4);
  auto created = ParseTime(row.Text(5));
  if (!created) return base::Fail(created.error().Wrap("domain created_at"));
  d.CreatedAt = *created;
  d.MailHostname = row.Text(6);
  return d;
}

// Runs a query whose rows are domains.
base::Result<std::vector<Domain>> queryDomains(DB& db, std::string_view sql, const Args& args) {
  // The first row that fails to read stops the query, and the whole list is discarded.
  std::vector<Domain> domains;
  auto done = db.Query(sql, args, [&](const Row& row) -> base::Result<void> {
    auto d = readDomain(row);
    if (!d) return base::Fail(d.error());
    domains.push_back(std::move(*d));
    return {};
  });
  if (!done) return base::Fail(done.error());
  return domains;
}

// Reads every row the SQL returns and keeps the first; no rows gives nullopt rather than an error.
base::Result<std::optional<Domain>> firstDomain(DB& db, std::string_view sql, const Args& args) {
  auto domains = queryDomains(db, sql, args);
  if (!domains) return base::Fail(domains.error());
  if (domains->empty()) return std::nullopt;
  return std::move(domains->front());
}

}  // namespace

// Doubles each embedded double quote and wraps the result in double quotes, so a"b becomes "a""b"
// and is read as one identifier.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

// The insert of CreateDomain, on the handle or inside a transaction.
template <typename Writer>
base::Result<void> insertDomain(Writer& writer, const Domain& d) {
  // Writer is DB or Tx, the two types with this Exec. An empty OwnerID is stored as NULL.
  auto done = writer.Exec(
      "INSERT INTO domains (id, name, type, owner_id, status, created_at, mail_hostname) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {d.ID, d.Name, d.Type, NullIfEmpty(d.OwnerID), d.Status,
       FormatLongTime(d.CreatedAt, Zone::kLocal), d.MailHostname});
  if (!done) return base::Fail(done.error());
  return {};
}

}  // namespace

// No duplicate check: the schema puts no unique constraint on domains.name.
base::Result<void> Store::CreateDomain(const Domain& d) { return insertDomain(*db_, d); }

base::Result<void> Store::CreateDomainIfAbsent(const Domain& d) {
  // Begin takes the write lock at once, so no other writer can insert a same-named row between the
  // lookup and the insert. The lookup ignores case: an existing "Example.com" blocks
  // "example.COM".
  auto tx = db_->Begin();
  if (!tx) return base::Fail(tx.error());
  bool taken = false;
  auto looked = tx->Query("SELECT 1 FROM domains WHERE LOWER(name) = LOWER(?) LIMIT 1", {d.Name},
                          [&](const Row&) -> base::Result<void> {
                            taken = true;
                            return {};
                          });
  if (!looked) return base::Fail(looked.error());
  // Returning here drops the Tx uncommitted, which rolls it back.
  if (taken) return base::Fail("domain already registered", base::ErrorKind::kAlreadyExists);
  if (auto inserted = insertDomain(*tx, d); !inserted) return inserted;
  return tx->Commit();
}

base::Result<std::optional<Domain>> Store::GetDomain(std::string_view id) {
  return firstDomain(*db_, fmt::format("SELECT {} FROM domains WHERE id = ?", kDomainColumns),
                     {std::string(id)});
}

// Matches the name exactly, case included, unlike GetDomainIDByName and CreateDomainIfAbsent.
base::Result<std::optional<Domain>> Store::GetDomainByName(std::string_view name) {
  return firstDomain(*db_,
                     fmt::format("SELECT {} FROM domains WHERE name = ? LIMIT 1", kDomainColumns),
                     {std::string(name)});
}

// Returns an empty string, not an error, when no domain matches; the comparison ignores case.
base::Result<std::string> Store::GetDomainIDByName(std::string_view name) {
  std::string id;
  auto done = db_->Query("SELECT id FROM domains WHERE LOWER(name) = LOWER(?) LIMIT 1",
                         {std::string(name)}, [&](const Row& row) -> base::Result<void> {
                           id = row.Text(0);
                           return {};
                         });
  if (!done) return base::Fail(done.error());
  return id;
}

base::Result<std::vector<Domain>> Store::ListDomainsPaged(int64_t offset, int64_t limit) {
  const std::string base_sql =
      fmt::format("SELECT {} FROM domains ORDER BY created_at DESC", kDomainColumns);
  // A limit of zero or less lists every domain, newest first, and ignores offset.
  if (limit > 0) return queryDomains(*db_, base_sql + " LIMIT ? OFFSET ?", {limit, offset});
  return queryDomains(*db_, base_sql, {});
}

// Every key must be in kPermitted. One unknown key refuses the whole update before any SQL runs,
// and an empty map does nothing. std::map iterates in key order, so {status: "x", name: "y"}
// builds SET "name" = ?, "status" = ? with args y, x and then id for the WHERE.
base::Result<void> Store::UpdateDomain(std::string_view id,
                                       const std::map<std::string, Value>& fields) {
  static const std::set<std::string, std::less<>> kPermitted = {"name", "type", "owner_id",
                                                                "status", "mail_hostname"};
  std::vector<std::string> clauses;
  std::vector<std::string> refused;
  Args args;
  for (const auto& [column, value] : fields) {
    if (!kPermitted.contains(column)) {
      refused.push_back(column);
      continue;
    }
    clauses.push_back(quoteIdentifier(column) + " = ?");
    args.push_back(value);
  }
  if (!refused.empty()) {
    return base::Fail(fmt::format("disallowed columns: {}", base::Join(refused, ", ")));
  }
  if (clauses.empty()) return {};
  args.emplace_back(std::string(id));
  // The changed-row count is ignored, so an unknown id is not an error.
  auto done = db_->Exec("UPDATE domains SET " + base::Join(clauses, ", ") + " WHERE id = ?", args);
  if (!done) return base::Fail(done.error());
  return {};
}

}  // namespace store
