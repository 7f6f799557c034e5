// What the administration commands share: the option reader, the address
// rules, the mailbox root, account creation and the group lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/lumend/commands.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/maildir/maildir.h"
#include "internal/store/store.h"

// The value of an option: the argument after one equal to name, or the text
// after name and "=" within one argument; the first match wins.
std::string flagValue(const CommandArgs& args, std::string_view name, std::string_view fallback);
// The same, telling an option that is absent from one given empty.
std::optional<std::string> flagValue(const CommandArgs& args, std::string_view name);

// The quota option: every "--quota-mb" followed by an argument that reads as
// a whole number sets the quota; the last one counts.
int64_t quotaFlag(const CommandArgs& args, int64_t fallback);

// One "@" split at the first "@", a non-empty local part and a valid
// domain name after it. The address must already be trimmed and lower-cased.
bool isValidAddress(std::string_view address);

// A local part that may name a mailbox directory: at most 64 bytes, no path
// separator, no leading dot, no control character.
bool isSafeLocalPart(std::string_view local);

// isValidAddress with a local part that is safe as a directory name: the
// rule for every address that becomes an account, a group or an alias.
bool isValidMailboxAddress(std::string_view address);

// The mailbox store on the configured root, creating the root (and its
// parents) as the daemon does.
base::Result<maildir::Maildir> openMailRoot(const config::Config& cfg);

// Registers a domain: a new id, type "mail", status "active", no owner,
// created now. Errors read "id: ..." or "create: ...", or "domain already
// registered" (kAlreadyExists) when the name is taken, checked in the same
// transaction as the insert.
base::Result<store::Domain> createMailDomain(store::Store& st, std::string_view name,
                                             std::string_view mailHost);

// Creates an account owned by the system row, then its mailbox folders.
// Errors carry the texts the commands print.
base::Result<void> createEmailAccount(store::Store& st, const maildir::Maildir& mail,
                                      std::string_view address, std::string_view password,
                                      int64_t quotaMB);

// The group an address names, when its domain is registered and the group
// exists; a failed lookup counts as no group.
std::optional<store::EmailGroup> lookupGroup(store::Store& st, std::string_view address);

// Whether group mail to members outside the hosted domains can be
// forwarded: only with an SRS secret to rewrite the sender.
bool srsConfigured(const config::Config& cfg);

// The members whose domain is not in hosted (lower-case names), in order.
std::vector<std::string> outsideMembers(const std::vector<std::string>& members,
                                        const std::set<std::string>& hosted);

// Every group with members outside the hosted domains, as its address and
// those members, in the listing's order.
struct GroupOutside {
  std::string Address;
  std::vector<std::string> Members;
};
base::Result<std::vector<GroupOutside>> groupsWithOutsideMembers(store::Store& st);

// Writes "label message" as one line to standard error.
void printError(std::string_view label, const base::Error& error);

// One probe result as a line: "  [label] name — detail", the status label
// nine characters wide.
void printChecks(std::string_view name, std::string_view status, std::string_view detail);

// The addresses outgoing mail leaves from (IPv4 first), as the daemon with
// this configuration chooses them; empty when the kernel chooses.
std::vector<std::string> outboundSourceIPs(const config::Config& cfg);

// `domain onboard` and `domain verify`, given the arguments after their word.
int RunDomainOnboard(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunDomainVerify(const config::Config& cfg, store::Store& st, const CommandArgs& args);

// `dmarc send-reports`, given the arguments after `dmarc`, and the sender
// address of its reports.
int RunDMARCSendReports(const config::Config& cfg, store::Store& st, const CommandArgs& args);
std::string reportFromAddress(const config::Config& cfg);
