// SPF: record parsing and evaluation over a resolver whose answers come from
// the input, so includes, redirects, a/mx/ip4/ip6 terms, lookup loops and
// the term budget all meet hostile data. Input lines:
//   sender, client address, then records "T|A|M <name|*> <data>"
//   (TXT text, an address, "pref host"); a name with no record is an error.
#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/spf/check.h"

namespace {

struct Record {
  char type;
  std::string name;
  std::string data;
};

class InputResolver final : public spf::Resolver {
 public:
  explicit InputResolver(std::vector<Record> records) : records_(std::move(records)) {}

  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    std::string_view name) const override {
    return Find('A', name);
  }
  base::Result<std::vector<spf::MX>> LookupMX(const base::Context&,
                                              std::string_view name) const override {
    // Each MX record's data is "pref host"; the host is the text after the first space (for "10
    // mx.example.test" it is "mx.example.test"), and data without a space is used whole as the
    // host.
    auto found = Find('M', name);
    if (!found) return base::Fail(found.error());
    std::vector<spf::MX> out;
    for (const auto& data : *found) {
      const size_t space = data.find(' ');
      out.push_back({data.substr(space == std::string::npos ? 0 : space + 1),
                     static_cast<uint16_t>(data.size())});
    }
    return out;
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) const override {
    return Find('T', name);
  }

 private:
  // Collects the data of every record of this type whose name is "*" or equals the queried name
  // ignoring case. No match gives a kNotFound error, which is how the checker sees a missing
  // record.
  base::Result<std::vector<std::string>> Find(char type, std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.type == type && (r.name == "*" || base::EqualFold(r.name, name))) out.push_back(r.data);
    }
    if (out.empty()) return base::Fail(base::Error("no such host", base::ErrorKind::kNotFound));
    return out;
  }

  std::vector<Record> records_;
};

// IPv4 is tried first, giving 4 bytes, then IPv6, giving 16; text that parses as neither gives an
// empty address.
std::vector<uint8_t> ClientAddress(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string sender(input.Line());
  const std::vector<uint8_t> client = ClientAddress(input.Line());
  std::vector<Record> records;
  // At most 64 records are read; the rest of the input is ignored.
  while (!input.Empty() && records.size() < 64) {
    const std::string_view line = input.Line();
    // Line() has already consumed the short line, so skipping it still moves the loop forward.
    if (line.size() < 2) continue;
    // line[0] is the type (T, A or M), and line[1] is skipped whatever it holds.
    std::string_view rest = line.substr(2);
    const size_t space = rest.find(' ');
    // For "T example.test v=spf1 -all" the name is "example.test" and the data "v=spf1 -all"; with
    // no space the whole rest is the name and the data is empty.
    const std::string_view name = rest.substr(0, space);
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    records.push_back({line[0], std::string(name), std::string(rest)});
  }

  spf::Checker checker(std::make_shared<InputResolver>(std::move(records)));
  const size_t at = sender.rfind('@');
  // The HELO name is the text after the last '@' in the sender, or the whole sender when it has
  // none.
  const std::string helo = at == std::string::npos ? sender : sender.substr(at + 1);
  const spf::Outcome outcome = checker.Check(base::Context::Background(), client, sender, helo);
  fuzz::Echo(std::string(spf::VerdictText(outcome.result)) + " " + outcome.detail);
  return 0;
}
