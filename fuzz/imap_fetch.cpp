// FETCH on any bytes: the first line is a FETCH item list for the item
// parser, the rest a stored message for the MIME structure parser. Every
// part's header and body must lie inside the message, one after the other;
// the structure, every section the item list names and every decoding must
// come back without a crash, however deep or wide the message.
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/mime.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Walk(const imap::MimeEntity& e, std::string_view message, int depth, size_t& count) {
  Require(depth <= imap::kMaxMimeDepth);
  Require(e.header.begin <= e.header.end && e.header.end == e.body.begin &&
          e.body.begin <= e.body.end && e.body.end <= message.size());
  const bool container = e.kind != imap::MimeEntity::Kind::kLeaf;
  Require(container ? !e.parts.empty() : e.parts.empty());
  Require(e.kind != imap::MimeEntity::Kind::kMessage || e.parts.size() == 1);
  for (const imap::MimeEntity& part : e.parts) {
    Require(part.header.begin >= e.body.begin && part.body.end <= e.body.end);
    ++count;
    Walk(part, message, depth + 1, count);
  }
  (void)imap::decodeBody(e, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view items = input.Line();
  const std::string_view message = input.Rest();

  const auto atts = imap::parseFetchAtts(items);
  fuzz::Echo(atts ? "items parsed\n" : atts.error().Message() + "\n");

  const imap::MimeEntity root = imap::ParseMime(message);
  size_t count = 0;
  Walk(root, message, 0, count);
  Require(count <= imap::kMaxMimeParts);
  const std::string structure = imap::bodyStructure(root, message, true);
  Require(structure.front() == '(' && structure.back() == ')');
  fuzz::Echo(structure + "\n");
  if (!atts) return 0;
  for (const imap::FetchAtt& att : *atts) {
    if (const auto* part = imap::findPart(root, att.section.part)) {
      Require(part->body.end <= message.size());
    }
    if (const auto* inner = imap::findMessage(root, att.section.part)) {
      Require(inner->header.end <= message.size());
    }
  }
  return 0;
}
