/*
 * Scans a message's header block line by line, collecting the values of fields with a given name
 * and appending each folded continuation line to the field it belongs to.
 */
#include "internal/smtpd/header_fields.h"

#include "internal/base/text.h"

namespace smtpd {

std::vector<std::string> HeaderFieldValues(std::string_view message, std::string_view name) {
  std::vector<std::string> values;
  bool inField = false;  // the last field started has the name
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      // Unfolding drops only the line break.
      if (inField) values.back() += line;
      continue;
    }
    // A line that starts a new field, or has no colon at all, ends the previous field, so later
    // continuation lines are not added to it.
    inField = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFold(base::TrimSpace(line.substr(0, colon)), name)) continue;
    values.emplace_back(line.substr(colon + 1));
    inField = true;
  }
  // Trimming comes after unfolding: "Subject: a" followed by " b" becomes " a b", then "a b".
  for (std::string& value : values) value = std::string(base::TrimSpace(value));
  return values;
}

}  // namespace smtpd
