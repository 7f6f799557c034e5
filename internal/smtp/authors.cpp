#include "internal/smtp/authors.h"

namespace smtp {
namespace {

// One mailbox of the list as read so far.
struct Item {
  std::string text;     // outside comments and angle brackets, quoted strings kept
  std::string angle;    // inside the angle brackets
  bool bareAt = false;  // an "@" outside quotes and brackets
  bool hasAngle = false;
  bool afterAngle = false;  // the closing bracket was seen
};

std::string withoutSpace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// The address of one finished mailbox; an empty one adds nothing.
bool finish(Item& item, std::vector<std::string>& out) {
  std::string address;
  if (item.hasAngle) {
    // The phrase before the brackets may hold no "@" of its own: a reader
    // could take it for the author.
    if (item.bareAt || !item.afterAngle) return false;
    address = withoutSpace(item.angle);
    // An obsolete source route ("@a,@b:") goes before the address.
    if (address.starts_with('@')) {
      const size_t colon = address.rfind(':');
      if (colon == std::string::npos) return false;
      address.erase(0, colon + 1);
    }
  } else {
    address = withoutSpace(item.text);
    if (address.empty()) {
      item = {};
      return true;
    }
  }
  const size_t at = address.rfind('@');
  if (at == 0 || at == std::string::npos || at + 1 == address.size()) return false;
  out.push_back(std::move(address));
  item = {};
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> parseAddressList(std::string_view value) {
  std::vector<std::string> out;
  Item item;
  int depth = 0;  // comment nesting
  bool quoted = false;
  bool inAngle = false;
  bool inGroup = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    std::string& sink = inAngle ? item.angle : item.text;
    if (quoted || depth > 0) {
      if (c == '\\') {
        if (++i == value.size()) return std::nullopt;
        if (quoted) sink.append({'\\', value[i]});
        continue;
      }
      if (quoted) {
        sink.push_back(c);
        if (c == '"') quoted = false;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    if (c == '(') {
      ++depth;
      sink.push_back(' ');
    } else if (c == ')') {
      return std::nullopt;
    } else if (c == '"') {
      quoted = true;
      sink.push_back(c);
    } else if (inAngle) {
      if (c == '<') return std::nullopt;
      if (c == '>') {
        inAngle = false;
        item.afterAngle = true;
      } else {
        item.angle.push_back(c);
      }
    } else if (item.afterAngle && c != ' ' && c != '\t' && c != ',' && c != ';') {
      return std::nullopt;  // nothing but a separator after the brackets
    } else if (c == '<') {
      if (item.hasAngle) return std::nullopt;
      inAngle = true;
      item.hasAngle = true;
    } else if (c == '>') {
      return std::nullopt;
    } else if (c == ',') {
      if (!finish(item, out)) return std::nullopt;
    } else if (c == ':') {
      // A group: its name goes, its members count.
      if (inGroup || item.hasAngle || item.bareAt) return std::nullopt;
      inGroup = true;
      item = {};
    } else if (c == ';') {
      if (!inGroup || !finish(item, out)) return std::nullopt;
      inGroup = false;
    } else {
      if (c == '@') item.bareAt = true;
      item.text.push_back(c);
    }
  }
  if (quoted || depth > 0 || inAngle || inGroup) return std::nullopt;
  if (!finish(item, out)) return std::nullopt;
  return out;
}

}  // namespace smtp
