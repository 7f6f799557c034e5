// Report intake over GMime: one depth-first walk of the MIME tree, every
// leaf part decoded (to at most 8 MiB) and judged by its name and content.
#include "internal/dmarc/ingest.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/dmarc/archive.h"

namespace dmarc {
namespace {

// Deleter for GPtr: drops the one reference a GMime constructor handed back, on every return path
// out of the functions below.
struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

void initGMime() {
  // g_mime_init runs once per process, however many threads call extractReportXMLs; call_once
  // makes concurrent callers wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// The decoded body of a leaf part, cut at kMaxPartBytes.
std::optional<std::string> partBody(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // A part with no content is treated like an empty one: walk skips it.
  if (content == nullptr) return std::nullopt;
  // The decoded bytes are written through a filter that stops at the cut,
  // so an encoded part never has to be decoded in full.
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);  // borrowed
  // The content stream is rewound to its start before reading; if that fails, the part counts as
  // unreadable.
  if (stream == nullptr || g_mime_stream_reset(stream) != 0) return std::nullopt;
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(stream));
  // FALSE selects decoding for the part's transfer encoding. When no filter comes back, the stored
  // bytes are read exactly as they are.
  GPtr<GMimeFilter> decoder(
      g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(content), FALSE));
  if (decoder) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
  std::string out;
  char buffer[64 * 1024];
  // The limit is checked before each 64 KiB read, so the last read can overshoot by almost 64 KiB.
  // For example, with an 8 MiB limit, 128 full reads reach it exactly and the rest of the part is
  // never read.
  while (out.size() < kMaxPartBytes) {
    const ssize_t n = g_mime_stream_read(filtered.get(), buffer, sizeof buffer);
    // A read error throws away everything gathered so far, instead of returning a partial body.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  // An oversized part is cut here, not refused, so the archive and XML checks later on see only
  // its head.
  if (out.size() > kMaxPartBytes) out.resize(kMaxPartBytes);
  return out;
}

}  // namespace

std::string attachmentName(GMimeObject* part) {
  for (const char* value : {g_mime_object_get_content_disposition_parameter(part, "filename"),
                            g_mime_object_get_content_type_parameter(part, "name")}) {
    // A filename made up only of white space counts as missing, and the Content-Type name is tried
    // next.
    if (value == nullptr) continue;
    const std::string trimmed(base::TrimSpace(value));
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

namespace {

// The name, already lowercased, decides the route. ".zip" keeps every document unzipFirstXML
// returns, and ".gz" or ".gzip" keeps the inflated bytes only when they look like XML. Any other
// name keeps the raw body. For example, "r.bin" holding gzip bytes reaches the last check and is
// dropped, since it is neither named .xml nor starts like XML.
void addDocuments(std::string_view name, std::string body, std::vector<std::string>& docs) {
  if (name.ends_with(".zip")) {
    for (std::string& doc : unzipFirstXML(body)) docs.push_back(std::move(doc));
    return;
  }
  if (name.ends_with(".gz") || name.ends_with(".gzip")) {
    auto inflated = gunzip(body);
    if (inflated && isXMLDoc(*inflated)) docs.push_back(std::move(*inflated));
    return;
  }
  // A part named .xml is kept without its content being examined; parsing the report later decides
  // whether it counts.
  if (name.ends_with(".xml") || isXMLDoc(body)) docs.push_back(std::move(body));
}

// Depth-first and in order, so documents come out in the order their parts appear. The root is at
// depth 0 and each multipart's children one level deeper; anything deeper than kMaxMIMEDepth is
// passed over with its whole subtree, which bounds the recursion.
void walk(GMimeObject* object, int depth, std::vector<std::string>& docs) {
  if (object == nullptr || depth > kMaxMIMEDepth) return;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), depth + 1, docs);
    return;
  }
  // Objects that are neither a multipart nor a leaf part, such as an embedded message, are not
  // looked into.
  if (!GMIME_IS_PART(object)) return;
  auto body = partBody(GMIME_PART(object));
  if (!body || body->empty()) return;
  // Lowercasing the name lets "Reports.ZIP" match ".zip".
  addDocuments(base::ToLower(attachmentName(object)), std::move(*body), docs);
}

}  // namespace

bool isXMLDoc(std::string_view data) {
  std::string_view text = base::TrimSpace(data);
  // Length is checked on the trimmed text before the byte-order mark is removed, so those three
  // bytes count toward kMaxXMLDocument.
  if (text.size() > kMaxXMLDocument) return false;
  // The text is trimmed a second time, so white space between the mark and the markup is allowed,
  // as in mark, newline, "<feedback>".
  if (text.starts_with("\xEF\xBB\xBF")) text = base::TrimSpace(text.substr(3));
  return text.starts_with("<?xml") || text.starts_with("<feedback");
}

Extracted extractReportXMLs(std::string_view message) {
  initGMime();
  Extracted out;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  // When GMime cannot build a message, the raw input is taken whole as one document if it looks
  // like XML. MessageID and FromDomain then stay empty, so authenticatedFrom refuses it later.
  if (!parsed) {
    if (isXMLDoc(message)) out.Documents.emplace_back(message);
    return out;
  }
  // The field as written, angle brackets included.
  const char* id = g_mime_object_get_header(GMIME_OBJECT(parsed.get()), "Message-Id");
  if (id != nullptr) out.MessageID = std::string(base::TrimSpace(id));
  InternetAddressList* from = g_mime_message_get_from(parsed.get());  // borrowed
  // Only a From list of exactly one mailbox sets FromDomain. A group, or several addresses, leaves
  // it empty.
  if (from != nullptr && internet_address_list_length(from) == 1) {
    InternetAddress* address = internet_address_list_get_address(from, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      const std::string_view text = addr != nullptr ? addr : "";
      const size_t at = text.rfind('@');
      if (at != std::string_view::npos) out.FromDomain = base::ToLower(text.substr(at + 1));
    }
  }
  walk(g_mime_message_get_mime_part(parsed.get()), 0, out.Documents);
  return out;
}

namespace {

// The first header field when it is Authentication-Results, unfolded;
// nothing otherwise.
std::optional<std::string> firstAuthResults(std::string_view message) {
  // The message must open with exactly this name, in any case and with no space before the colon;
  // any earlier field, a Received line for instance, means nothing is returned.
  constexpr std::string_view kName = "authentication-results:";
  if (message.size() < kName.size() || base::ToLower(message.substr(0, kName.size())) != kName) {
    return std::nullopt;
  }
  std::string value;
  std::string_view rest = message.substr(kName.size());
  // Unfolding drops each line break but keeps the continuation's leading white space. For example,
  // "Authentication-Results: mx.a;" followed by CRLF and " dmarc=pass" gives " mx.a; dmarc=pass".
  for (;;) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    value += line;
    // Input with no further newline ends the value at the end of the input.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    // A continuation line begins with white space.
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) break;
  }
  return value;
}

// The value of "name=" among the space-separated words of a clause.
std::string propertyOf(std::string_view clause, std::string_view name) {
  // Words are split at spaces and tabs; the name is matched in any case, and the value keeps its
  // case. For example, "dmarc=PASS (p=none) header.from=A.test" with "header.from=" gives
  // "A.test". A word that is the bare name gives nothing, because the word must be longer than the
  // name.
  while (!clause.empty()) {
    const size_t end = std::min(clause.find_first_of(" \t"), clause.size());
    const std::string_view word = clause.substr(0, end);
    if (word.size() > name.size() && base::ToLower(word.substr(0, name.size())) == name) {
      return std::string(word.substr(name.size()));
    }
    // Runs of white space produce empty words, which are stepped over. The min keeps the final
    // word from stepping past the end.
    clause.remove_prefix(std::min(end + 1, clause.size()));
  }
  return "";
}

}  // namespace

base::Result<std::string> authenticatedFrom(std::string_view message, std::string_view fromDomain,
                                            std::string_view authservID) {
  const std::optional<std::string> field = firstAuthResults(message);
  if (!field) return base::Fail("no Authentication-Results field of ours comes first");
  const std::vector<std::string> clauses = base::Split(*field, ';');
  // Text before the first ';' is the authserv-id, compared in any case after trimming, so
  // "MX.Example.Test" matches "mx.example.test". This check comes before the From check, so a
  // message without our field reports that reason first.
  if (!base::EqualFold(base::TrimSpace(clauses.front()), base::TrimSpace(authservID))) {
    return base::Fail("no Authentication-Results field of ours comes first");
  }
  if (fromDomain.empty()) return base::Fail("no single From address");
  // Only the first clause starting with dmarc= decides; any later one is never looked at.
  for (size_t i = 1; i < clauses.size(); ++i) {
    const std::string_view clause = base::TrimSpace(clauses[i]);
    if (!base::ToLower(clause).starts_with("dmarc=")) continue;
    std::string result = base::ToLower(propertyOf(clause, "dmarc="));
    const std::string checked = base::ToLower(propertyOf(clause, "header.from="));
    // Any result other than pass, including an empty one, is refused and named in the message, as
    // in "dmarc=fail for receiver.test".
    if (result != "pass") return base::Fail(fmt::format("dmarc={} for {}", result, fromDomain));
    // An exact match is needed: a pass for a parent domain or a subdomain of the From domain does
    // not count.
    if (checked != fromDomain) {
      return base::Fail(fmt::format("dmarc=pass is for {}, not the From domain {}",
                                    checked.empty() ? "no domain" : checked, fromDomain));
    }
    return std::string(fromDomain);
  }
  return base::Fail(fmt::format("no dmarc result for {}", fromDomain));
}

// Scanned counts every listed name. Stored counts each newly inserted report, so one message can
// add several. Skipped counts each message that was unreadable, carried no documents, failed
// authentication, or stored nothing new. For example, 5 messages filing 6 reports, plus 4 skipped,
// make 9 scanned.
base::Result<ScanResult> ScanAccount(ReportStore& store, const MailboxLister& mailbox,
                                     std::string_view domain, std::string_view user,
                                     const Trust& trust) {
  auto names = mailbox.ListMessages(domain, user, "INBOX");
  if (!names) return base::Fail(names.error());
  ScanResult result;
  for (const std::string& name : *names) {
    ++result.Scanned;
    auto message = mailbox.GetMessage(domain, user, "INBOX", name);
    if (!message) {
      base::Logf("[dmarc] read {}: {}", name, message.error());
      ++result.Skipped;
      continue;
    }
    const Extracted extracted = extractReportXMLs(*message);
    bool stored = false;
    // Documents are looked for before authentication, so mail carrying no report is skipped
    // without a log line.
    if (extracted.Documents.empty()) {
      ++result.Skipped;
      continue;
    }
    // Anyone can send a report; only a sender our MX authenticated counts.
    if (auto sender = authenticatedFrom(*message, extracted.FromDomain, trust.AuthServID);
        !sender) {
      base::Logf("[dmarc] skipping {}: {}", name, sender.error());
      ++result.Skipped;
      continue;
    }
    for (const std::string& xml : extracted.Documents) {
      auto report = ParseAggregateReport(xml);
      // A document that does not parse as a report is passed over without logging.
      if (!report) continue;
      if (!trust.HostedDomains.contains(report->Domain)) {
        base::Logf("[dmarc] skipping report {} in {}: {} is not a domain hosted here",
                   base::Quote(report->ReportID), name, base::Quote(report->Domain));
        continue;
      }
      Digest digest = Summarize(*report);
      auto inserted = store.InsertDMARCReport(report->Domain, report->ReportID, extracted.MessageID,
                                              xml, report->Policy, report->SubPolicy, report->Pct,
                                              static_cast<int64_t>(report->Records.size()));
      // A store error is logged, and the message's remaining documents are still tried.
      if (!inserted) {
        base::Logf("[dmarc] store {}: {}", report->ReportID, inserted.error());
        continue;
      }
      // False means a report with that id is already filed, which is why a rescan of unchanged
      // mail stores nothing and returns no digests.
      if (!*inserted) continue;
      ++result.Stored;
      stored = true;
      result.Digests.push_back(std::move(digest));
    }
    if (!stored) ++result.Skipped;
  }
  return result;
}

}  // namespace dmarc
