// `lumend queue`: the outbound queue for its operator. `stats` counts the
// rows by status; `list` and `show` look at rows; `retry` makes deferred
// rows due now (the running daemon looks for due rows every few seconds);
// `bounce` and `drop` take a waiting row out of the queue, with or without
// a non-delivery report to its sender.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/outbound/delivery.h"
#include "internal/outbound/lookup.h"
#include "internal/outbound/ndr.h"
#include "internal/outbound/queue.h"
#include "internal/outbound/queue_admin.h"
#include "internal/shared/validation.h"
#include "internal/store/timefmt.h"

namespace {

// Longer than the database's own busy wait, so a locked file shows as its
// error rather than as a bare time-out.
constexpr auto kCommandTimeout = std::chrono::seconds(30);
// Stored errors are cut to this many characters in a listing.
constexpr size_t kListedErrorChars = 120;

constexpr std::string_view kStatuses[] = {"queued", "in_flight", "deferred",
                                          "delivered", "failed", "bounced"};

base::Context commandContext() { return base::Context::Background().WithTimeout(kCommandTimeout); }

int usage(std::string_view text) {
  fmt::print(stderr, "usage: {}\n", text);
  return 2;
}

// Text from a message or a peer, made safe for a terminal: control
// characters other than tab become "?"; UTF-8 stays as it is.
std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back((byte < 0x20 && c != '\t') || byte == 0x7f ? '?' : c);
  }
  return out;
}

// One line of at most max characters (not bytes: a UTF-8 sequence is never
// cut), tabs and line ends made spaces so a listing keeps its columns.
std::string listedError(std::string_view text, size_t max) {
  std::string line = terminalSafe(outbound::singleLine(text));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (starts && ++chars > max) return line.substr(0, i);
  }
  return line;
}

std::string sender(const outbound::Queued& row) {
  return row.EnvFrom.empty() ? "<>" : terminalSafe(row.EnvFrom);
}

// A whole number above zero, or nothing.
std::optional<int64_t> parsePositive(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

int stats(store::Store& st) {
  outbound::Queue queue(st.Handle());
  auto counts = queue.Stats(commandContext());
  if (!counts) {
    printError("stats:", counts.error());
    return 1;
  }
  for (const std::string_view status : kStatuses) {
    const auto it = counts->find(std::string(status));
    fmt::print("{:<10} {}\n", status, it == counts->end() ? 0 : it->second);
  }
  return 0;
}

int list(store::Store& st, const CommandArgs& args) {
  outbound::QueueFilter filter;
  filter.Status = base::ToLower(base::TrimSpace(flagValue(args, "--status", "")));
  filter.Domain = base::ToLower(base::TrimSpace(flagValue(args, "--domain", "")));
  const std::string limit = flagValue(args, "--limit", "100");
  const auto known = std::find(std::begin(kStatuses), std::end(kStatuses), filter.Status);
  if (!filter.Status.empty() && known == std::end(kStatuses)) {
    std::fputs("unknown status (queued, in_flight, deferred, delivered, failed, bounced)\n",
               stderr);
    return 2;
  }
  if (!filter.Domain.empty() && !shared::IsValidDomainName(filter.Domain)) {
    std::fputs("not a valid DNS domain name\n", stderr);
    return 2;
  }
  const auto count = parsePositive(limit);
  if (!count) {
    std::fputs("--limit takes a whole number above zero\n", stderr);
    return 2;
  }
  filter.Limit = *count;
  auto rows = outbound::ListRows(*st.Handle(), commandContext(), filter);
  if (!rows) {
    printError("list:", rows.error());
    return 1;
  }
  for (const outbound::Queued& row : *rows) {
    fmt::print("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", row.ID, row.Status, row.Attempts,
               outbound::rfc3339Local(row.NextAttemptAt), sender(row), terminalSafe(row.EnvTo),
               row.SizeBytes, listedError(row.LastError.value_or(""), kListedErrorChars));
  }
  return 0;
}

int show(store::Store& st, const CommandArgs& args) {
  if (args.size() != 1) return usage("lumend queue show <id>");
  auto row = outbound::GetRow(*st.Handle(), commandContext(), base::TrimSpace(args[0]));
  if (!row) {
    printError("show:", row.error());
    return 1;
  }
  const auto optionalTime = [](const std::optional<store::Time>& t) {
    return t ? outbound::rfc3339Local(*t) : std::string("-");
  };
  fmt::print("id: {}\n", row->ID);
  fmt::print("status: {}\n", row->Status);
  fmt::print("attempts: {}\n", row->Attempts);
  fmt::print("next_attempt: {}\n", outbound::rfc3339Local(row->NextAttemptAt));
  fmt::print("last_attempt: {}\n", optionalTime(row->LastAttemptAt));
  fmt::print("last_error: {}\n", terminalSafe(outbound::singleLine(row->LastError.value_or(""))));
  fmt::print("sender: {}\n", sender(*row));
  fmt::print("recipient: {}\n", terminalSafe(row->EnvTo));
  fmt::print("size: {}\n", row->SizeBytes);
  fmt::print("message_id: {}\n", terminalSafe(row->MessageIDHdr));
  fmt::print("created: {}\n", outbound::rfc3339Local(row->CreatedAt));
  fmt::print("updated: {}\n", outbound::rfc3339Local(row->UpdatedAt));
  // The header block only: what an operator may see of someone's mail.
  fmt::print("\n");
  for (std::string_view header = outbound::originalHeaders(row->RawMessage); !header.empty();) {
    const size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fmt::print("{}\n", terminalSafe(line));
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return 0;
}

int retry(store::Store& st, const CommandArgs& args) {
  outbound::RetrySelection selection;
  if (args.size() == 1 && args[0] == "--all") {
    // every deferred row
  } else if (auto domain = flagValue(args, "--domain"); domain && args.size() <= 2) {
    selection.Domain = base::ToLower(base::TrimSpace(*domain));
    if (!shared::IsValidDomainName(selection.Domain)) {
      std::fputs("not a valid DNS domain name\n", stderr);
      return 2;
    }
  } else if (args.size() == 1 && !args[0].starts_with("-")) {
    selection.ID = std::string(base::TrimSpace(args[0]));
  } else {
    return usage("lumend queue retry <id>|--all|--domain <domain>");
  }
  const base::Context ctx = commandContext();
  auto made = outbound::RetryNow(*st.Handle(), ctx, selection);
  if (!made) {
    printError("retry:", made.error());
    return 1;
  }
  if (!selection.ID.empty() && *made == 0) {
    // Say why: no such row, or one that is not deferred.
    auto row = outbound::GetRow(*st.Handle(), ctx, selection.ID);
    if (!row) {
      printError("retry:", row.error());
    } else {
      fmt::print(stderr, "retry: row {} is {}, not deferred\n", row->ID, row->Status);
    }
    return 1;
  }
  fmt::print("{} deferred row(s) due now\n", *made);
  return 0;
}

int bounce(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.size() != 1) return usage("lumend queue bounce <id>");
  const base::Context ctx = commandContext();
  auto row = outbound::BounceRow(*st.Handle(), ctx, base::TrimSpace(args[0]));
  if (!row) {
    printError("bounce:", row.error());
    return 1;
  }
  std::string reason = "returned to the sender by the postmaster";
  if (row->LastError && !row->LastError->empty()) reason += "; last error: " + *row->LastError;
  outbound::Queue queue(st.Handle());
  outbound::StoreLookup lookup(st);
  auto report = outbound::QueueNDR(queue, ctx, *row, reason, cfg.Hostname, &lookup,
                                   std::chrono::system_clock::now());
  fmt::print("bounced {} (to {})\n", row->ID, terminalSafe(row->EnvTo));
  if (!report) {
    printError("report:", report.error());
    return 1;
  }
  if (*report) {
    fmt::print("non-delivery report queued for {}\n", sender(*row));
  } else {
    fmt::print("no report: the message has no sender\n");
  }
  return 0;
}

int drop(store::Store& st, const CommandArgs& args) {
  if (args.size() != 1) return usage("lumend queue drop <id>");
  auto row = outbound::DropRow(*st.Handle(), commandContext(), base::TrimSpace(args[0]));
  if (!row) {
    printError("drop:", row.error());
    return 1;
  }
  fmt::print("dropped {}\t{}\t{}\t{}\t{}\n", row->ID, row->Status, sender(*row),
             terminalSafe(row->EnvTo), row->SizeBytes);
  return 0;
}

}  // namespace

int RunQueueCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.empty()) return usage("lumend queue stats");
  const std::string& sub = args[0];
  const CommandArgs rest(args.begin() + 1, args.end());
  if (sub == "stats") return stats(st);
  if (sub == "list") return list(st, rest);
  if (sub == "show") return show(st, rest);
  if (sub == "retry") return retry(st, rest);
  if (sub == "bounce") return bounce(cfg, st, rest);
  if (sub == "drop") return drop(st, rest);
  return usage("lumend queue stats");
}
