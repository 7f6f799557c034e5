// Reading, summarising and writing aggregate report documents.
#include "internal/dmarc/report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

#include "internal/base/text.h"
#include "internal/base/xml.h"

namespace dmarc {
namespace {

// Element names are matched without their namespace prefix.
std::string_view localName(const pugi::xml_node& node) {
  // Only the text after the first colon is kept, so "r:feedback" matches "feedback" whatever
  // prefix the document declared.
  std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first element child with that local name. Text, comment and other non-element nodes
// are passed over, and a miss returns pugixml's empty node.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && localName(n) == name) return n;
  }
  return {};
}

// The node at a path of element names below parent, or an empty node.
pugi::xml_node at(pugi::xml_node node, std::initializer_list<std::string_view> path) {
  for (std::string_view name : path) {
    // Once a step misses, the loop stops and the empty node is returned, so a missing ancestor and
    // a missing leaf look the same to callers.
    if (!node) break;
    node = child(node, name);
  }
  return node;
}

// A missing element reads as an empty string, so absent optional fields never cause an error.
std::string text(const pugi::xml_node& parent, std::initializer_list<std::string_view> path) {
  const pugi::xml_node node = at(parent, path);
  return node ? node.child_value() : "";
}

// A number element: surrounding blanks allowed, empty means 0, anything
// else makes the document unreadable.
base::Result<int64_t> number(const pugi::xml_node& parent,
                             std::initializer_list<std::string_view> path) {
  const std::string raw = text(parent, path);
  const std::string_view value = base::TrimSpace(raw);
  if (value.empty()) return 0;
  std::string_view digits = value;
  // std::from_chars does not accept a leading '+', so it is stripped here; a leading '-' is still
  // parsed. For example, "  +42 " gives 42.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing text such as "3x" fails, and so does a value outside the int64 range, because
  // from_chars then reports an error.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(fmt::format("not a number: {}", base::Quote(value)));
  }
  return n;
}

// Collects, in document order, every element child of authResults whose local name is kind. An
// empty authResults node has no children, so it yields an empty list.
std::vector<AuthDetail> details(const pugi::xml_node& authResults, std::string_view kind) {
  std::vector<AuthDetail> out;
  for (pugi::xml_node n = authResults.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element || localName(n) != kind) continue;
    out.push_back({text(n, {"domain"}), text(n, {"result"}), text(n, {"selector"})});
  }
  return out;
}

base::Result<AggregateReport> decode(std::string_view xml) {
  pugi::xml_document doc;
  // DOCTYPE nodes are kept so that a document carrying one can be refused;
  // pugixml itself never loads or expands declared entities.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), options);
  // The message is pugixml's own description of the parse error.
  if (!parsed) return base::Fail(parsed.description());
  pugi::xml_node root;
  // Scans top-level nodes up to the first element. A DOCTYPE can only come before the root, so
  // this scan is enough to find one.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return base::Fail("document type declarations are refused");
    if (n.type() == pugi::node_element) {
      root = n;
      break;
    }
  }
  if (!root) return base::Fail("no root element");
  // The prefix is ignored here too, so "<r:feedback>" is accepted while "<report>" is refused.
  if (localName(root) != "feedback") {
    return base::Fail(fmt::format("root element is <{}>, not <feedback>", localName(root)));
  }
  AggregateReport r;
  r.ReportID = text(root, {"report_metadata", "report_id"});
  r.OrgName = text(root, {"report_metadata", "org_name"});
  r.OrgEmail = text(root, {"report_metadata", "email"});
  auto begin = number(root, {"report_metadata", "date_range", "begin"});
  auto end = number(root, {"report_metadata", "date_range", "end"});
  auto pct = number(root, {"policy_published", "pct"});
  // All three numbers are parsed before any is checked. The first failure, in the order begin,
  // end, pct, is the one returned.
  for (auto* n : {&begin, &end, &pct}) {
    if (!*n) return base::Fail(n->error());
  }
  r.DateBegin = *begin;
  r.DateEnd = *end;
  r.Pct = *pct;
  r.Domain = text(root, {"policy_published", "domain"});
  r.Policy = text(root, {"policy_published", "p"});
  r.SubPolicy = text(root, {"policy_published", "sp"});
  // Only direct children of the root named record are read. Each record's count must be numeric,
  // or the whole document fails.
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element || localName(n) != "record") continue;
    ReportRecord rec;
    rec.SourceIP = text(n, {"row", "source_ip"});
    auto count = number(n, {"row", "count"});
    if (!count) return base::Fail(count.error());
    rec.Count = *count;
    rec.Dispo = text(n, {"row", "policy_evaluated", "disposition"});
    rec.DKIMRes = text(n, {"row", "policy_evaluated", "dkim"});
    rec.SPFRes = text(n, {"row", "policy_evaluated", "spf"});
    rec.HeaderFrom = text(n, {"identifiers", "header_from"});
    // An absent auth_results yields an empty node, which gives both detail lists as empty.
    const pugi::xml_node auth = child(n, "auth_results");
    rec.DKIMAuth = details(auth, "dkim");
    rec.SPFAuth = details(auth, "spf");
    r.Records.push_back(std::move(rec));
  }
  return r;
}

std::string trimLower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// Writes elements one per line, two spaces of indent a level.
class Writer {
 public:
  // Depth is raised after the tag is written, so children are indented one level deeper than their
  // parent.
  void Open(std::string_view name) {
    line(fmt::format("<{}>", name));
    ++depth_;
  }
  // Depth is lowered before writing, so each closing tag lines up with its opening tag.
  void Close(std::string_view name) {
    --depth_;
    line(fmt::format("</{}>", name));
  }
  void Leaf(std::string_view name, std::string_view value) {
    // Only the value is escaped. Element names are written as given, so callers pass literal
    // names.
    line(fmt::format("<{0}>{1}</{0}>", name, base::XMLEscape(value)));
  }
  void Leaf(std::string_view name, int64_t value) { Leaf(name, std::to_string(value)); }
  std::string Take() { return std::move(out_); }

 private:
  void line(std::string_view text) {
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }
  // The XML declaration is the buffer's starting content, so every document taken from a Writer
  // begins with it.
  std::string out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  int depth_ = 0;
};

}  // namespace

base::Result<AggregateReport> ParseAggregateReport(std::string_view xml) {
  auto report = decode(xml);
  // Every decode error gets the "dmarc xml: " prefix, including pugixml's parse messages.
  if (!report) return base::Fail(report.error().Wrap("dmarc xml"));
  report->OrgName = std::string(base::TrimSpace(report->OrgName));
  report->Domain = trimLower(report->Domain);
  report->ReportID = std::string(base::TrimSpace(report->ReportID));
  // A document is accepted if it has a report ID, or failing that both a published domain and at
  // least one record. A feedback root with neither is rejected.
  if (report->ReportID.empty() && (report->Domain.empty() || report->Records.empty())) {
    return base::Fail("not a DMARC aggregate report");
  }
  return report;
}

Digest Summarize(const AggregateReport& report) {
  Digest d;
  d.ReportID = report.ReportID;
  d.OrgName = report.OrgName;
  d.Domain = report.Domain;
  d.Policy = report.Policy;
  // A date of zero or below leaves that end of the period unset, which FormatDigest then treats as
  // no period.
  if (report.DateBegin > 0) d.Begin = TimePoint(std::chrono::seconds(report.DateBegin));
  if (report.DateEnd > 0) d.End = TimePoint(std::chrono::seconds(report.DateEnd));
  for (const ReportRecord& rec : report.Records) {
    d.Total += rec.Count;
    // Only the disposition "none", compared after trimming and without regard to case, counts as
    // passed. Every other value, including an empty one, is counted as failed and listed with
    // trimmed, lowercased fields. For counts 5 (" None "), 2 and 1, Total is 8, Passed 5 and
    // Failed 3.
    if (base::EqualFold(base::TrimSpace(rec.Dispo), "none")) {
      d.Passed += rec.Count;
      continue;
    }
    d.Failed += rec.Count;
    d.FailRows.push_back({std::string(base::TrimSpace(rec.SourceIP)), rec.Count,
                          trimLower(rec.DKIMRes), trimLower(rec.SPFRes), trimLower(rec.Dispo)});
  }
  return d;
}

std::string FormatDigest(const Digest& d) {
  std::string period;
  // The period is shown only when both ends are set. fmt::gmtime renders the dates in UTC.
  if (d.Begin && d.End) {
    period = fmt::format(" {:%Y-%m-%d} → {:%Y-%m-%d}",
                         fmt::gmtime(std::chrono::system_clock::to_time_t(*d.Begin)),
                         fmt::gmtime(std::chrono::system_clock::to_time_t(*d.End)));
  }
  std::string out = fmt::format("{} via {}{} policy={}: {} msgs, {} pass, {} fail", d.Domain,
                                d.OrgName, period, d.Policy, d.Total, d.Passed, d.Failed);
  for (const FailRow& row : d.FailRows) {
    out += fmt::format("\n  FAIL ip={} count={} dkim={} spf={} dispo={}", row.IP, row.Count,
                       row.DKIM, row.SPF, row.Dispo);
  }
  return out;
}

// Elements are written in the same names and nesting that decode reads, so the output parses back
// into the same fields.
std::string WriteAggregateReport(const AggregateReport& r) {
  Writer w;
  w.Open("feedback");
  w.Open("report_metadata");
  w.Leaf("report_id", r.ReportID);
  w.Leaf("org_name", r.OrgName);
  w.Leaf("email", r.OrgEmail);
  w.Open("date_range");
  w.Leaf("begin", r.DateBegin);
  w.Leaf("end", r.DateEnd);
  w.Close("date_range");
  w.Close("report_metadata");
  w.Open("policy_published");
  w.Leaf("domain", r.Domain);
  w.Leaf("p", r.Policy);
  w.Leaf("sp", r.SubPolicy);
  w.Leaf("pct", r.Pct);
  w.Close("policy_published");
  for (const ReportRecord& rec : r.Records) {
    w.Open("record");
    w.Open("row");
    w.Leaf("source_ip", rec.SourceIP);
    w.Leaf("count", rec.Count);
    w.Open("policy_evaluated");
    w.Leaf("disposition", rec.Dispo);
    w.Leaf("dkim", rec.DKIMRes);
    w.Leaf("spf", rec.SPFRes);
    w.Close("policy_evaluated");
    w.Close("row");
    w.Open("identifiers");
    w.Leaf("header_from", rec.HeaderFrom);
    w.Close("identifiers");
    // With no details, an empty auth_results leaf is still written, so the element is present in
    // every record.
    if (rec.DKIMAuth.empty() && rec.SPFAuth.empty()) {
      w.Leaf("auth_results", "");
    } else {
      w.Open("auth_results");
      // All DKIM details are written first, then all SPF details, each wrapped in an element named
      // after its kind.
      for (const auto& [kind, list] : {std::pair{"dkim", &rec.DKIMAuth}, {"spf", &rec.SPFAuth}}) {
        for (const AuthDetail& a : *list) {
          w.Open(kind);
          w.Leaf("domain", a.Domain);
          w.Leaf("result", a.Result);
          w.Leaf("selector", a.Selector);
          w.Close(kind);
        }
      }
      w.Close("auth_results");
    }
    w.Close("record");
  }
  w.Close("feedback");
  return w.Take();
}

}  // namespace dmarc
