// Shared pieces of the administration commands.
#include "cmd/lumend/admin.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/shared/bcrypt.h"
#include "internal/shared/id.h"
#include "internal/shared/validation.h"

namespace {

// Mailbox directories are made group-readable for the mail tools, no more.
constexpr mode_t kMailRootMode = 0750;
// A local part longer than this is not an address anyone can have.
constexpr size_t kMaxLocalPart = 64;

// The row that owns accounts made from the command line. It can log in to
// nothing: its hash matches no password and it is inactive.
base::Result<void> ensureSystemOwner(store::Store& st) {
  // INSERT OR IGNORE makes repeated calls harmless. An existing 'system' row is left as it is,
  // whatever its columns hold.
  auto done = st.Handle()->Exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, role, active) "
      "VALUES ('system', 'system', '!', 'admin', 0)");
  if (!done) return base::Fail(done.error());
  return {};
}

// The commands are often run as root while the daemon runs as a user of
// its own: what they make under the mail root gets the root's owner and
// group, or the daemon could not deliver into it. Paths that already have
// them are left alone; links are changed themselves, never followed.
base::Result<void> adoptRootOwner(const std::string& root, std::string_view domain,
                                  std::string_view local) {
  // Only root can give files away. For any other user nothing is changed and the call succeeds.
  if (::geteuid() != 0) return {};
  struct stat top {};
  if (::stat(root.c_str(), &top) != 0) {
    return base::Fail(fmt::format("stat {}: {}", root, std::strerror(errno)));
  }
  const std::filesystem::path domainDir = std::filesystem::path(root) / domain;
  const std::filesystem::path userDir = domainDir / local;
  // The domain and user directories are listed by hand. The walk adds everything below the user
  // directory, so other users under the same domain are never touched.
  std::vector<std::filesystem::path> paths = {domainDir, userDir};
  std::error_code walkError;
  // The error_code form turns a failed walk into a returned error instead of an exception.
  // Directory links are not descended into by default.
  for (auto it = std::filesystem::recursive_directory_iterator(userDir, walkError);
       !walkError && it != std::filesystem::recursive_directory_iterator();
       it.increment(walkError)) {
    paths.push_back(it->path());
  }
  if (walkError) return base::Fail(fmt::format("walk {}: {}", userDir.string(), walkError.message()));
  for (const std::filesystem::path& path : paths) {
    struct stat st {};
    // lstat rather than stat, so a link's own owner is compared, matching the lchown below.
    if (::lstat(path.c_str(), &st) != 0) {
      return base::Fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
    }
    // A path already owned by the root's owner and group is skipped, so a second run makes no
    // calls.
    if (st.st_uid == top.st_uid && st.st_gid == top.st_gid) continue;
    if (::lchown(path.c_str(), top.st_uid, top.st_gid) != 0) {
      return base::Fail(fmt::format("chown {}: {}", path.string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> flagValue(const CommandArgs& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // "--name x" returns the next argument whatever it is, even another option. A trailing
    // "--name" is not matched by this branch. The '=' check keeps "--names=x" from matching
    // "--name".
    if (arg == name && i + 1 < args.size()) return args[i + 1];
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::string flagValue(const CommandArgs& args, std::string_view name, std::string_view fallback) {
  return flagValue(args, name).value_or(std::string(fallback));
}

int64_t quotaFlag(const CommandArgs& args, int64_t fallback) {
  int64_t quota = fallback;
  // Only the two-argument form counts; "--quota-mb=N" is not read. A trailing "--quota-mb" with no
  // argument is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--quota-mb") continue;
    const std::string& text = args[i + 1];
    // Digits only: a sign would let a negative quota (no limit) slip in.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars fails on a value too large for int64_t, so it is ignored like text. For example,
    // "--quota-mb 500 --quota-mb 99999999999999999999" yields 500.
    if (ec == std::errc() && end == text.data() + text.size()) quota = value;
  }
  return quota;
}

bool isValidAddress(std::string_view address) {
  const size_t at = address.find('@');
  // The split is at the first '@'. Any later '@' lands in the domain part and must get past
  // IsValidDomainName.
  if (at == std::string_view::npos || at == 0) return false;
  return shared::IsValidDomainName(address.substr(at + 1));
}

bool isSafeLocalPart(std::string_view local) {
  if (local.empty() || local.size() > kMaxLocalPart || local.front() == '.') return false;
  for (const char c : local) {
    const auto byte = static_cast<unsigned char>(c);
    // Banning '/' and '\\' keeps the local part one path component. The leading-dot check already
    // rules out "." and "..".
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool isValidMailboxAddress(std::string_view address) {
  // When there is no '@', isValidAddress fails first, so substr is never reached with npos.
  return isValidAddress(address) && isSafeLocalPart(address.substr(0, address.find('@')));
}

base::Result<maildir::Maildir> openMailRoot(const config::Config& cfg) {
  if (auto made = base::MakeDirs(cfg.MailDir, kMailRootMode); !made) {
    return base::Fail(made.error().Wrap("create maildir root"));
  }
  return maildir::Maildir(cfg.MailDir);
}

base::Result<store::Domain> createMailDomain(store::Store& st, std::string_view name,
                                             std::string_view mailHost) {
  auto id = shared::GenerateID();
  if (!id) return base::Fail(id.error().Wrap("id"));
  store::Domain domain;
  domain.ID = *id;
  domain.Name = name;
  domain.Type = "mail";
  domain.Status = "active";
  domain.MailHostname = mailHost;
  domain.CreatedAt = std::chrono::system_clock::now();
  // An already-exists error is passed on unwrapped so callers can test its kind and print its own
  // text. Every other error gets the "create" prefix.
  if (auto created = st.CreateDomainIfAbsent(domain); !created) {
    if (created.error().Is(base::ErrorKind::kAlreadyExists)) return base::Fail(created.error());
    return base::Fail(created.error().Wrap("create"));
  }
  return domain;
}

base::Result<void> createEmailAccount(store::Store& st, const maildir::Maildir& mail,
                                      std::string_view address, std::string_view password,
                                      int64_t quotaMB) {
  // The address is normalised again here, so callers may pass raw text.
  const std::string email = base::ToLower(base::TrimSpace(address));
  if (!isValidMailboxAddress(email)) return base::Fail("not a valid email address");
  const auto [local, domainName] = store::splitEmail(email);
  auto domain = st.GetDomainByName(domainName);
  if (!domain || !domain->has_value()) {
    return base::Fail("domain not registered (lumend domain add first)");
  }
  if (auto ok = shared::ValidatePassword(password); !ok)
    return base::Fail(ok.error().Wrap("weak password"));
  auto hash = shared::HashPassword(password);
  if (!hash) return base::Fail(hash.error().Wrap("hash"));
  auto id = shared::GenerateID();
  if (!id) return base::Fail(id.error().Wrap("id"));
  // The owner row must exist before the insert, since the account's UserID names 'system'.
  if (auto owner = ensureSystemOwner(st); !owner) {
    return base::Fail(owner.error().Wrap("system owner"));
  }
  store::EmailAccount account;
  account.ID = *id;
  account.DomainID = (*domain)->ID;
  account.UserID = "system";
  account.LocalPart = local;
  account.PasswordHash = *hash;
  account.QuotaMB = quotaMB;
  account.Status = "active";
  // The account row is stored first, then its folders are made, then their owner is set.
  if (auto created = st.CreateEmailAccount(account); !created) {
    return base::Fail(created.error().Wrap("create"));
  }
  if (auto made = mail.Init(domainName, local); !made) {
    return base::Fail(made.error().Wrap("maildir"));
  }
  // Ownership is fixed after Init so that the folders it just made are included.
  if (auto owned = adoptRootOwner(mail.Root(), domainName, local); !owned) {
    return base::Fail(owned.error().Wrap("maildir"));
  }
  return {};
}

std::optional<store::EmailGroup> lookupGroup(store::Store& st, std::string_view address) {
  const std::string email = base::ToLower(base::TrimSpace(address));
  // Only the presence of '@' is checked here, not the full address rules.
  if (email.find('@') == std::string::npos) return std::nullopt;
  const auto [local, domainName] = store::splitEmail(email);
  auto domain = st.GetDomainByName(domainName);
  if (!domain || !domain->has_value()) return std::nullopt;
  auto group = st.GetEmailGroup(domainName, local);
  if (!group) return std::nullopt;
  return *group;
}

bool srsConfigured(const config::Config& cfg) { return !base::TrimSpace(cfg.SRSSecret).empty(); }

std::vector<std::string> outsideMembers(const std::vector<std::string>& members,
                                        const std::set<std::string>& hosted) {
  std::vector<std::string> outside;
  for (const std::string& member : members) {
    // The split is at the last '@'. A member with no '@' gets an empty domain and counts as
    // outside unless "" is in hosted.
    const size_t at = member.rfind('@');
    const std::string domain = base::ToLower(
        base::TrimSpace(at == std::string::npos ? "" : std::string_view(member).substr(at + 1)));
    if (!hosted.contains(domain)) outside.push_back(member);
  }
  return outside;
}

base::Result<std::vector<GroupOutside>> groupsWithOutsideMembers(store::Store& st) {
  auto domains = st.ListDomainsPaged(0, 0);
  if (!domains) return base::Fail(domains.error());
  std::set<std::string> hosted;
  std::map<std::string, std::string> names;
  for (const store::Domain& d : *domains) {
    // Names are lower-cased to match the lower-cased domains outsideMembers compares.
    hosted.insert(base::ToLower(d.Name));
    names[d.ID] = d.Name;
  }
  auto groups = st.ListEmailGroups("");
  if (!groups) return base::Fail(groups.error());
  std::vector<GroupOutside> found;
  for (const store::EmailGroup& g : *groups) {
    std::vector<std::string> outside = outsideMembers(g.Members, hosted);
    if (outside.empty()) continue;
    const auto domain = names.find(g.DomainID);
    // A group whose domain id is not in the listing gets an address ending in a bare "@".
    found.push_back({g.Name + "@" + (domain == names.end() ? "" : domain->second),
                     std::move(outside)});
  }
  return found;
}

void printError(std::string_view label, const base::Error& error) {
  fmt::print(stderr, "{} {}\n", label, error.Message());
}

std::vector<std::string> outboundSourceIPs(const config::Config& cfg) {
  const config::SourceAddrs source = config::OutboundSource(cfg);
  std::vector<std::string> ips;
  // IPv4 is checked before IPv6, and empty entries are dropped.
  for (const std::string& ip : {source.IPv4, source.IPv6}) {
    if (!ip.empty()) ips.push_back(ip);
  }
  return ips;
}

void printChecks(std::string_view name, std::string_view status, std::string_view detail) {
  // Any status other than "ok" or "pending" prints as FAIL. Each label is padded to nine
  // characters so the names line up.
  std::string_view label = "[FAIL]   ";
  if (status == "ok") label = "[ok]     ";
  if (status == "pending") label = "[pending]";
  fmt::print("  {} {} — {}\n", label, name, detail);
}
