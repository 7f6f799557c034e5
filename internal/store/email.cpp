// Mail accounts and alias groups.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/store/store.h"

namespace store {
namespace {

// Accounts joined with their domain; the domain side is NULL when its row
// is gone, which leaves Email and DomainName empty.
constexpr std::string_view kAccountSelect =
    "SELECT a.id, a.domain_id, a.user_id, a.local_part, a.password_hash, a.quota_mb, a.status, "
    "a.created_at, d.name FROM email_accounts a LEFT JOIN domains d ON d.id = a.domain_id";

// When with_hash is false, PasswordHash stays empty. ListEmailAccountsPaged passes false; the
// single-account lookups pass true.
base::Result<EmailAccount> readAccount(const Row& row, bool with_hash) {
  EmailAccount a;
  a.ID = row.Text(0);
  a.DomainID = row.Text(1);
  a.UserID = row.Text(2);
  a.LocalPart = row.Text(3);
  if (with_hash) a.PasswordHash = row.Text(4);
  a.QuotaMB = row.Int(5);
  a.Status = row.Text(6);
  auto created = ParseTime(row.Text(7));
  if (!created) return base::Fail(created.error().Wrap("account created_at"));
  a.CreatedAt = *created;
  if (!row.IsNull(8)) {
    a.DomainName = row.Text(8);
    a.Email = a.LocalPart + "@" + a.DomainName;
  }
  return a;
}

base::Result<std::vector<EmailAccount>> queryAccounts(DB& db, std::string_view sql,
                                                      const Args& args, bool with_hash) {
  std::vector<EmailAccount> accounts;
  // A row that fails to read stops the query and discards the list.
  auto done = db.Query(sql, args, [&](const Row& row) -> base::Result<void> {
    auto a = readAccount(row, with_hash);
    if (!a) return base::Fail(a.error());
    accounts.push_back(std::move(*a));
    return {};
  });
  if (!done) return base::Fail(done.error());
  return accounts;
}

base::Result<EmailAccount> oneAccount(DB& db, std::string_view sql, const Args& args) {
  // Always reads the hash. Zero rows become a kNotFound error, unlike the domain lookups, which
  // return an empty optional; with several rows only the first is kept.
  auto accounts = queryAccounts(db, sql, args, true);
  if (!accounts) return base::Fail(accounts.error());
  if (accounts->empty()) return base::Fail("email account not found", base::ErrorKind::kNotFound);
  return std::move(accounts->front());
}

// Callers append JOIN or WHERE clauses that refer to the alias g.
constexpr std::string_view kGroupSelect =
    "SELECT g.id, g.domain_id, g.name, g.members_json, g.created_at FROM email_groups g";

// Reads a group row; a members text that does not decode is reported in
// members_error and leaves the list empty.
base::Result<EmailGroup> readGroup(const Row& row, std::optional<base::Error>& members_error) {
  // A members decode error does not stop the row: the group comes back with no members,
  // GetEmailGroup turns the error into a failure and ListEmailGroups ignores it. A bad created_at,
  // by contrast, fails the row.
  EmailGroup g;
  g.ID = row.Text(0);
  g.DomainID = row.Text(1);
  g.Name = row.Text(2);
  auto members = decodeMembers(row.Text(3));
  if (members) {
    g.Members = std::move(*members);
  } else {
    members_error = members.error();
  }
  auto created = ParseTime(row.Text(4));
  if (!created) return base::Fail(created.error().Wrap("group created_at"));
  g.CreatedAt = *created;
  return g;
}

void appendJSONString(std::string& out, std::string_view raw) {
  const std::string valid = base::ToValidUTF8(raw);
  const std::string_view text = valid;
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Kept out so the text is safe to embed in HTML.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // Line and paragraph separators break JavaScript string literals.
        if (c == 0xE2 && text.substr(i, 2) == "\xe2\x80" && i + 2 < text.size() &&
            (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
          // E2 80 A8 and E2 80 A9 are the UTF-8 encodings of U+2028 and U+2029. All three bytes
          // are consumed here, and continue skips the ++i below.
          out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 3;
          continue;
        }
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

// Splits at the first '@' and keeps case. "a@b@c" gives ("a", "b@c"), and text without '@' gives
// the whole text as the local part with an empty domain.
std::pair<std::string, std::string> splitEmail(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return {std::string(address), ""};
  return {std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
}

// Lowercases both halves for comparison with LOWER() of the stored columns.
std::pair<std::string, std::string> splitEmailLocal(std::string_view address) {
  auto [local, domain] = splitEmail(address);
  return {base::ToLower(local), base::ToLower(domain)};
}

// Builds the JSON array text stored in members_json; an empty list gives "[]". The output parses
// back through decodeMembers to the same strings, after their UTF-8 repair.
std::string encodeMembers(const std::vector<std::string>& members) {
  std::string out = "[";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, members[i]);
  }
  return out + "]";
}

// Parses without exceptions. Malformed text, a non-array or any non-string element all give the
// same error, and "[]" gives an empty list. A NULL members_json reads as "" and fails to parse.
base::Result<std::vector<std::string>> decodeMembers(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) {
    return base::Fail("not a JSON array of strings");
  }
  std::vector<std::string> members;
  for (const auto& item : doc) {
    if (!item.is_string()) return base::Fail("not a JSON array of strings");
    members.push_back(item.get<std::string>());
  }
  return members;
}

// ---- accounts ----

base::Result<void> Store::CreateEmailAccount(EmailAccount& a) {
  // Writes defaults back into the caller's struct: an empty Status becomes "active" and a QuotaMB
  // of 0 becomes 100, so a zero quota cannot be stored through here. CreatedAt is always replaced
  // with the current time. A duplicate local_part within one domain fails on the unique index
  // idx_email_unique.
  if (a.Status.empty()) a.Status = "active";
  if (a.QuotaMB == 0) a.QuotaMB = 100;
  a.CreatedAt = std::chrono::system_clock::now();
  auto done = db_->Exec(
      "INSERT INTO email_accounts (id, domain_id, user_id, local_part, password_hash, quota_mb, "
      "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {a.ID, NullIfEmpty(a.DomainID), NullIfEmpty(a.UserID), a.LocalPart, a.PasswordHash, a.QuotaMB,
       a.Status, FormatLongTime(a.CreatedAt, Zone::kLocal)});
  if (!done) return base::Fail(done.error());
  return {};
}

base::Result<EmailAccount> Store::GetEmailAccount(std::string_view id) {
  return oneAccount(*db_, fmt::format("{} WHERE a.id = ?", kAccountSelect), {std::string(id)});
}

// Rejects an address without '@' before querying. Local part and domain name must match exactly,
// case included, and an account whose domain row is gone never matches, since its d.name is NULL.
base::Result<EmailAccount> Store::GetEmailAccountByEmail(std::string_view address) {
  auto [local, domain] = splitEmail(address);
  if (address.find('@') == std::string_view::npos) {
    return base::Fail("email account not found", base::ErrorKind::kNotFound);
  }
  return oneAccount(*db_,
                    fmt::format("{} WHERE a.local_part = ? AND d.name = ? LIMIT 1", kAccountSelect),
                    {local, domain});
}

base::Result<std::string> Store::GetEmailAccountIDByEmail(std::string_view address) {
  // Case-insensitive: both halves are lowercased here and the columns through LOWER(). No match
  // returns an empty string, not an error.
  auto [local, domain] = splitEmailLocal(address);
  std::string id;
  auto done = db_->Query(
      "SELECT a.id FROM email_accounts a JOIN domains d ON d.id = a.domain_id "
      "WHERE LOWER(a.local_part) = ? AND LOWER(d.name) = ? LIMIT 1",
      {local, domain}, [&](const Row& row) -> base::Result<void> {
        id = row.Text(0);
        return {};
      });
  if (!done) return base::Fail(done.error());
  return id;
}

base::Result<std::vector<EmailAccount>> Store::ListEmailAccountsPaged(std::string_view domain_id,
                                                                      int64_t offset,
                                                                      int64_t limit) {
  // An empty domain_id lists the accounts of every domain, newest first, and password hashes are
  // never read.
  std::string sql(kAccountSelect);
  Args args;
  if (!domain_id.empty()) {
    sql += " WHERE a.domain_id = ?";
    args.emplace_back(std::string(domain_id));
  }
  sql += " ORDER BY a.created_at DESC";
  // Caps a page at 100 rows. A limit below 1 drops LIMIT and OFFSET and lists every row: limit 500
  // gives at most 100 rows, limit 0 gives all of them.
  if (limit > 100) limit = 100;
  if (limit >= 1) {
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(limit);
    args.emplace_back(offset);
  }
  return queryAccounts(*db_, sql, args, false);
}

base::Result<int64_t> Store::QuotaFor(std::string_view local_part, std::string_view domain) {
  // Stays 0 when no account matches, the same result as an account whose stored quota is 0.
  int64_t quota = 0;
  auto done = db_->Query(
      "SELECT a.quota_mb FROM email_accounts a JOIN domains d ON d.id = a.domain_id "
      "WHERE LOWER(a.local_part) = LOWER(?) AND LOWER(d.name) = LOWER(?) LIMIT 1",
      {std::string(local_part), std::string(domain)}, [&](const Row& row) -> base::Result<void> {
        quota = row.Int(0);
        return {};
      });
  if (!done) return base::Fail(done.error().Wrap("quota lookup"));
  return quota;
}

// ---- groups ----

namespace {

// The insert of CreateEmailGroup, on the handle or inside a transaction.
template <typename Writer>
base::Result<void> insertGroup(Writer& writer, const EmailGroup& g) {
  // created_at is the time of this insert; the group's own CreatedAt is not used.
  auto done = writer.Exec(
      "INSERT INTO email_groups (id, domain_id, name, members_json, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {g.ID, NullIfEmpty(g.DomainID), g.Name, encodeMembers(g.Members),
       FormatLongTime(std::chrono::system_clock::now(), Zone::kLocal)});
  if (!done) return base::Fail(done.error());
  return {};
}

}  // namespace

base::Result<void> Store::CreateEmailGroup(const EmailGroup& g) { return insertGroup(*db_, g); }

base::Result<void> Store::CreateEmailGroupIfAbsent(const EmailGroup& g) {
  auto tx = db_->Begin();
  if (!tx) return base::Fail(tx.error());
  bool taken = false;
  // domain_id IS ? treats NULL as equal to NULL, so groups without a domain are checked against
  // each other too, where = with a NULL would match nothing. Begin holds the write lock from this
  // lookup through the insert.
  auto looked = tx->Query(
      "SELECT 1 FROM email_groups WHERE domain_id IS ? AND LOWER(name) = LOWER(?) LIMIT 1",
      {NullIfEmpty(g.DomainID), g.Name}, [&](const Row&) -> base::Result<void> {
        taken = true;
        return {};
      });
  if (!looked) return base::Fail(looked.error());
  if (taken) return base::Fail("group already exists", base::ErrorKind::kAlreadyExists);
  if (auto inserted = insertGroup(*tx, g); !inserted) return inserted;
  return tx->Commit();
}

base::Result<std::optional<EmailGroup>> Store::GetEmailGroup(std::string_view domain,
                                                             std::string_view name) {
  std::optional<EmailGroup> group;
  std::optional<base::Error> members_error;
  // The inner join means a group whose domain row is missing is never found. Both names compare
  // case-insensitively.
  auto done = db_->Query(
      fmt::format("{} JOIN domains d ON d.id = g.domain_id "
                  "WHERE LOWER(g.name) = LOWER(?) AND LOWER(d.name) = LOWER(?) LIMIT 1",
                  kGroupSelect),
      {std::string(name), std::string(domain)}, [&](const Row& row) -> base::Result<void> {
        auto g = readGroup(row, members_error);
        if (!g) return base::Fail(g.error());
        group = std::move(*g);
        return {};
      });
  if (!done) return base::Fail(done.error());
  // Checked after the query, so a group whose members do not decode becomes an error rather than
  // an empty list.
  if (members_error) return base::Fail(members_error->Wrap("members"));
  return group;
}

base::Result<GroupLookup> Store::GroupMembers(std::string_view domain, std::string_view name) {
  // An absent group gives a default GroupLookup; a found one carries its members and true.
  auto group = GetEmailGroup(domain, name);
  if (!group) return base::Fail(group.error());
  if (!*group) return GroupLookup{};
  return GroupLookup{std::move((*group)->Members), true};
}

base::Result<std::vector<EmailGroup>> Store::ListEmailGroups(std::string_view domain_id) {
  // An empty domain_id lists all groups, newest first. Unlike GetEmailGroup, an undecodable member
  // list stays empty here instead of failing.
  std::string sql(kGroupSelect);
  Args args;
  if (!domain_id.empty()) {
    sql += " WHERE g.domain_id = ?";
    args.emplace_back(std::string(domain_id));
  }
  sql += " ORDER BY g.created_at DESC";
  std::vector<EmailGroup> groups;
  auto done = db_->Query(sql, args, [&](const Row& row) -> base::Result<void> {
    std::optional<base::Error> ignored;  // an undecodable list stays empty here
    auto g = readGroup(row, ignored);
    if (!g) return base::Fail(g.error());
    groups.push_back(std::move(*g));
    return {};
  });
  if (!done) return base::Fail(done.error());
  return groups;
}

base::Result<void> Store::UpdateEmailGroup(std::string_view id,
                                           const std::vector<std::string>& members) {
  // Replaces the whole list. An unknown id changes no rows and is not reported.
  auto done = db_->Exec("UPDATE email_groups SET members_json = ? WHERE id = ?",
                        {encodeMembers(members), std::string(id)});
  if (!done) return base::Fail(done.error());
  return {};
}

base::Result<void> Store::DeleteEmailGroup(std::string_view id) {
  auto done = db_->Exec("DELETE FROM email_groups WHERE id = ?", {std::string(id)});
  if (!done) return base::Fail(done.error());
  // Zero changed rows means no group had this id.
  if (*done == 0) return base::Fail("email group not found", base::ErrorKind::kNotFound);
  return {};
}

}  // namespace store
