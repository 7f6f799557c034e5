// `lumend group`: alias groups, each an address of a hosted domain whose mail
// goes to a list of members. The services read groups from the database
// when mail arrives, so changes here count at once.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <set>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "internal/base/text.h"
#include "internal/shared/id.h"

namespace {

// Exit code 2 marks a usage error, as against 1 for a refused or failed operation; each handler
// returns this value straight to main.
int usage(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

// Exit code 1: the input was well formed, but the database state or an operation refused it.
int fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return 1;
}

// Any lookup that yields no value counts as "no account", so a lookup error reads the same as an
// unknown address.
bool isAccount(store::Store& st, std::string_view address) {
  return st.GetEmailAccountByEmail(address).has_value();
}

// The lookup gives a result that holds an optional domain: false both when the query fails and
// when no row matches, so a store error makes a domain count as outside.
bool isRegistered(store::Store& st, std::string_view domain) {
  auto found = st.GetDomainByName(domain);
  return found && found->has_value();
}

// Mail to members outside the hosted domains goes out only with an SRS
// secret; without one it is dropped, which the operator hears of here.
void warnUnforwarded(const config::Config& cfg, store::Store& st, std::string_view address,
                     const std::vector<std::string>& members) {
  // With a secret set nothing is dropped, and the store is not queried at all.
  if (srsConfigured(cfg)) return;
  // The registered domains among the members; each member costs one domain lookup, repeated for
  // members that share a domain.
  std::set<std::string> hosted;
  for (const std::string& member : members) {
    const std::string domain = store::splitEmail(member).second;
    if (isRegistered(st, domain)) hosted.insert(domain);
  }
  const std::vector<std::string> outside = outsideMembers(members, hosted);
  if (outside.empty()) return;
  fmt::print(stderr,
             "warning: no SRS secret is set (TOLVEN_MAIL_SRS_SECRET): mail to the outside "
             "member(s) {} of {} will be dropped\n",
             base::Join(outside, ", "), address);
}

// `group add` and `group members`: the same checks, then create or replace.
int groupSet(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  // args[0] is "add" or "members", already checked by RunGroupCommand; here it picks the usage
  // text and, below, the create or replace branch.
  const std::string& sub = args[0];
  if (args.size() < 3) {
    return usage(fmt::format("usage: lumend group {} <group@domain> <m1,m2,...>", sub));
  }
  const std::string address = base::ToLower(base::TrimSpace(args[1]));
  if (!isValidMailboxAddress(address)) return usage("not a valid group address");
  // Only the domain part must be registered; the local part becomes the group's Name.
  const auto [local, domainName] = store::splitEmail(address);
  auto domain = st.GetDomainByName(domainName);
  if (!domain || !domain->has_value())
    return fail("domain not registered (lumend domain add first)");

  std::vector<std::string> members;
  // Members are comma separated: empty pieces (from "a,,b" or a trailing comma) are dropped
  // quietly, invalid ones with a note, and the rest are kept in order, duplicates included.
  for (const std::string& piece : base::Split(args[2], ',')) {
    const std::string member = base::ToLower(base::TrimSpace(piece));
    if (member.empty()) continue;
    if (!isValidAddress(member)) {
      fmt::print(stderr, "skipping invalid member {}\n", base::Quote(member));
      continue;
    }
    members.push_back(member);
  }
  // Input where every piece is empty or invalid is a usage error, raised before anything about the
  // group itself is read.
  if (members.empty()) return usage("no valid members");
  // A group may not take the address of an existing account.
  if (isAccount(st, address)) {
    fmt::print(stderr, "refusing: {} is already an account\n", address);
    return 1;
  }
  // Only members in a hosted domain can be checked here. This is a warning only, and the change
  // still goes ahead.
  for (const std::string& member : members) {
    if (isRegistered(st, store::splitEmail(member).second) && !isAccount(st, member) &&
        !lookupGroup(st, member)) {
      fmt::print(stderr, "warning: local member {} matches no account or group (mail will drop)\n",
                 member);
    }
  }

  // Looked up once and used by both branches: add refuses when the group exists, and members
  // refuses when it does not.
  const std::optional<store::EmailGroup> existing = lookupGroup(st, address);
  if (sub == "add") {
    if (existing) return fail("group already exists (use members to replace)");
    auto id = shared::GenerateID();
    if (!id) {
      printError("id:", id.error());
      return 1;
    }
    store::EmailGroup group;
    group.ID = *id;
    group.DomainID = (*domain)->ID;
    group.Name = local;
    group.Members = members;
    // Checked again with the insert: another `group add` may run at once.
    if (auto created = st.CreateEmailGroupIfAbsent(group); !created) {
      if (created.error().Is(base::ErrorKind::kAlreadyExists)) {
        return fail("group already exists (use members to replace)");
      }
      printError("create:", created.error());
      return 1;
    }
    fmt::print("group {} created with {} member(s)\n", address, members.size());
    warnUnforwarded(cfg, st, address, members);
    return 0;
  }
  if (!existing) return fail("unknown group");
  // members replaces the whole list in place and keeps the group's ID; the same SRS warning then
  // runs on the new list.
  if (auto updated = st.UpdateEmailGroup(existing->ID, members); !updated) {
    printError("update:", updated.error());
    return 1;
  }
  fmt::print("group {} now has {} member(s)\n", address, members.size());
  warnUnforwarded(cfg, st, address, members);
  return 0;
}

int groupList(store::Store& st, const CommandArgs& args) {
  // Stays empty without a domain argument; with one, it holds that domain's ID for
  // ListEmailGroups.
  std::string domainID;
  if (args.size() >= 2) {
    auto domain = st.GetDomainByName(base::ToLower(args[1]));
    if (!domain || !domain->has_value()) return fail("unknown domain");
    domainID = (*domain)->ID;
  }
  // Every domain is loaded to map DomainID to a name for the output; a group whose domain is
  // missing from the map prints with nothing after the @.
  auto domains = st.ListDomainsPaged(0, 0);
  if (!domains) {
    printError("list:", domains.error());
    return 1;
  }
  std::map<std::string, std::string> names;
  for (const store::Domain& d : *domains) names[d.ID] = d.Name;
  auto groups = st.ListEmailGroups(domainID);
  if (!groups) {
    printError("list:", groups.error());
    return 1;
  }
  for (const store::EmailGroup& g : *groups) {
    const auto it = names.find(g.DomainID);
    fmt::print("{}@{}\tmembers={}\n", g.Name, it == names.end() ? "" : it->second,
               base::Join(g.Members, ","));
  }
  return 0;
}

int groupRemove(store::Store& st, const CommandArgs& args) {
  if (args.size() < 2) return usage("usage: lumend group remove <group@domain>");
  // The group is found by address before it is deleted by ID, so an unknown address is reported
  // rather than passing silently.
  const std::optional<store::EmailGroup> group = lookupGroup(st, args[1]);
  if (!group) return fail("unknown group");
  if (auto removed = st.DeleteEmailGroup(group->ID); !removed) {
    printError("remove:", removed.error());
    return 1;
  }
  fmt::print("group {} removed\n", args[1]);
  return 0;
}

}  // namespace

// args keeps the subcommand at index 0, so each handler reads its operands from index 1 on.
int RunGroupCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.empty()) {
    return usage(
        "usage: lumend group [add <group@domain> <m1,m2,...>|members <group@domain> "
        "<m1,m2,...>|list [domain]|remove <group@domain>]");
  }
  const std::string& sub = args[0];
  if (sub == "add" || sub == "members") return groupSet(cfg, st, args);
  if (sub == "list") return groupList(st, args);
  if (sub == "remove") return groupRemove(st, args);
  return usage("usage: lumend group [add|members|list|remove]");
}
