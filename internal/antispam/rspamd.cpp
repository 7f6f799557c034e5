#include "internal/antispam/rspamd.h"

#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/client.h"

namespace antispam {
namespace {

using nlohmann::json;

// The two members of rspamd's reply that matter here.
struct rspamdReply {
  std::string action;
  double score = 0;
};

std::string TypeName(const json& value) { return value.type_name(); }

// Strict about types like a typed decoder: a member of the wrong type is an
// error, a missing or null member keeps its zero value. rspamd's /checkv2
// sends "score" as a number; the form {"total": n} is read as well.
base::Result<rspamdReply> decodeReply(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) what.remove_prefix(std::min(what.find("] ") + 2, what.size()));
    return base::Fail(std::string(what));
  }
  rspamdReply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) {
    return base::Fail(fmt::format("cannot decode a JSON {} as the reply object", TypeName(doc)));
  }
  if (auto it = doc.find("action"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Fail(fmt::format("member \"action\": want a string, got {}", TypeName(*it)));
    }
    reply.action = it->get<std::string>();
  }
  if (auto it = doc.find("score"); it != doc.end() && !it->is_null()) {
    if (it->is_number()) {
      reply.score = it->get<double>();
    } else if (it->is_object()) {
      if (auto total = it->find("total"); total != it->end() && !total->is_null()) {
        if (!total->is_number()) {
          return base::Fail(
              fmt::format("member \"score.total\": want a number, got {}", TypeName(*total)));
        }
        reply.score = total->get<double>();
      }
    } else {
      return base::Fail(
          fmt::format("member \"score\": want a number or an object, got {}", TypeName(*it)));
    }
  }
  return reply;
}

bool SafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Verdict failOpenText(std::string reason) {
  base::Logf("[antispam] scanner fail-open: {}", reason);
  return Verdict{Action::kAccept, 0, std::move(reason)};
}

Verdict RspamdScanner::Scan(const base::Context& ctx, std::string_view message) const {
  if (base::TrimSpace(URL).empty()) return {Action::kAccept, 0, "scanner disabled"};
  const base::Context scan_ctx =
      ctx.WithTimeout(Timeout.count() > 0 ? Timeout : kDefaultScanTimeout);

  std::string endpoint = URL;
  if (endpoint.ends_with('/')) endpoint.pop_back();
  endpoint += "/checkv2";
  if (auto valid = http::ValidateURL(endpoint); !valid) {
    return failOpen("request build: {}", valid.error());
  }

  HTTPHeaders headers = {{"Content-Type", "text/plain"}};
  if (!Password.empty()) {
    // A line break would let the configured value add headers of its own.
    // The value itself is never shown.
    if (!SafeHeaderValue(Password)) {
      return failOpen("request build: invalid value for header \"Password\"");
    }
    headers.emplace_back("Password", Password);
  }

  const std::shared_ptr<const HTTPClient> client = Client ? Client : DefaultHTTPClient();
  auto response = client->Post(scan_ctx, endpoint, headers, message);
  if (!response) return failOpen("rspamd unreachable: {}", response.error());
  if (response->Status != 200) return failOpen("rspamd status {}", response->Status);

  auto reply = decodeReply(response->Body);
  if (!reply) return failOpen("rspamd bad JSON: {}", reply.error());

  const std::string action = base::ToLower(base::TrimSpace(reply->action));
  if (action.empty() || action == "no action") {
    return {Action::kAccept, reply->score, ""};
  }
  if (action == "reject") return {Action::kReject, reply->score, "rspamd action=reject"};
  return {Action::kQuarantine, reply->score, "rspamd action=" + action};
}

}  // namespace antispam
