// DKIM canonicalization of whatever a message holds: the header/body split,
// the simple and relaxed body forms, the relaxed header line and the tag
// helpers of the signature field. Each canonical form must be a fixed
// point (canonicalizing it again changes nothing), relaxed must not care
// whether simple ran first, and a relaxed header line has no white-space
// run left in it.
#include <cstdlib>

#include "fuzz/support.h"
#include "internal/dkim/canonical.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  const std::string simple = dkim::canonicalSimpleBody(message);
  Require(dkim::canonicalSimpleBody(simple) == simple);
  const std::string relaxed = dkim::canonicalRelaxedBody(message);
  Require(dkim::canonicalRelaxedBody(relaxed) == relaxed);
  Require(dkim::canonicalRelaxedBody(simple) == relaxed);
  const std::string line = dkim::reduceWSP(message);
  Require(dkim::reduceWSP(line) == line);

  auto split = dkim::splitMessage(message);
  if (!split) return 0;
  std::vector<std::string> names;
  for (const auto& field : split->fields) {
    const std::string canonical = dkim::canonicalHeaderLine(field.name, field.value);
    Require(canonical.ends_with("\r\n"));
    std::string_view text(canonical.data(), canonical.size() - 2);
    text.remove_prefix(text.find(':') + 1);  // the name is kept as it came, trimmed
    Require(text.find("  ") == std::string_view::npos && !text.ends_with(' '));
    Require(text.find('\t') == std::string_view::npos);
    names.push_back(field.name);
    dkim::parseCanonAlgs(field.value);
    dkim::validCanonAlg(field.value, true);
    dkim::validCanonAlg(field.value, false);
    dkim::indexTagValue(field.value, "b");
    dkim::setTagEmpty(field.value, "b");
    dkim::emptyBRaw(field.raw);
  }
  if (!split->fields.empty()) {
    const auto& last = split->fields.back();
    dkim::canonicalHeaders(split->fields, names, last.value, true, last.raw);
    dkim::canonicalHeaders(split->fields, names, last.value, false, last.raw);
  }
  return 0;
}
