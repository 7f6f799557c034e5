/*
 * Turns raw DNS reply bytes into addresses, MX hosts, PTR names and TXT texts, and builds the
 * names used for reverse lookups. Each parser first passes the reply through CheckComplete, then
 * hands the bytes to the matching c-ares parser. It wraps whatever c-ares allocated in a
 * unique_ptr before looking at the status, so every return path frees it. A failing status is
 * mapped through StatusError. A parse that succeeds but yields no usable value is reported as
 * ARES_ENODATA, the same "no record of the requested type" error as an empty answer. ReverseName
 * needs no reply and stands apart.
 */
#include "internal/dns/answers.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "internal/base/text.h"
#include "internal/dns/exchange.h"

namespace dns {
namespace {

// A truncated reply holds only part of the records; reading it would give a
// plainly incomplete answer. Without ARES_FLAG_IGNTC c-ares has already
// retried over TCP, so this only fires for UDP-only channels.
base::Result<void> CheckComplete(std::span<const unsigned char> reply) {
  // 12 bytes is the fixed DNS header, so anything shorter cannot be a reply; the upper bound lets
  // Length cast to int without overflow. Bit 0x02 of the third header byte is the TC (truncated)
  // flag.
  if (reply.size() < 12 || reply.size() > INT_MAX) return base::Fail(StatusError(ARES_EBADRESP));
  if (reply[2] & 0x02) return base::Fail(base::Error("DNS answer truncated"));
  return {};
}

// Only called after CheckComplete has bounded the size by INT_MAX, which keeps this cast exact.
int Length(std::span<const unsigned char> reply) { return static_cast<int>(reply.size()); }

base::Error NoRecords() { return StatusError(ARES_ENODATA); }

}  // namespace

base::Result<std::vector<std::string>> ParseAddresses(std::span<const unsigned char> reply,
                                                      int family) {
  if (auto complete = CheckComplete(reply); !complete) return base::Fail(complete.error());
  hostent* host = nullptr;
  const int status =
      family == AF_INET
          ? ares_parse_a_reply(reply.data(), Length(reply), &host, nullptr, nullptr)
          : ares_parse_aaaa_reply(reply.data(), Length(reply), &host, nullptr, nullptr);
  // Wrapped before the status check so a hostent set on any path is released with
  // ares_free_hostent.
  std::unique_ptr<hostent, decltype(&ares_free_hostent)> owned(host, &ares_free_hostent);
  if (status != ARES_SUCCESS) return base::Fail(StatusError(status));

  std::vector<std::string> addresses;
  // Only addresses of the asked family are converted; an INET6_ADDRSTRLEN buffer fits either text
  // form, and an address inet_ntop rejects is skipped rather than failing the whole reply.
  if (host != nullptr && host->h_addr_list != nullptr && host->h_addrtype == family) {
    for (char** addr = host->h_addr_list; *addr != nullptr; ++addr) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(family, *addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
  }
  // A reply whose answers were all of another family or unconvertible ends here as "no record",
  // not as an empty success.
  if (addresses.empty()) return base::Fail(NoRecords());
  return addresses;
}

base::Result<std::vector<MX>> ParseMX(std::span<const unsigned char> reply) {
  if (auto complete = CheckComplete(reply); !complete) return base::Fail(complete.error());
  ares_mx_reply* list = nullptr;
  const int status = ares_parse_mx_reply(reply.data(), Length(reply), &list);
  std::unique_ptr<ares_mx_reply, decltype(&ares_free_data)> owned(list, &ares_free_data);
  if (status != ARES_SUCCESS) return base::Fail(StatusError(status));

  std::vector<MX> records;
  for (const ares_mx_reply* mx = list; mx != nullptr; mx = mx->next) {
    // c-ares spells names without the final dot (the root as ""); a dot it
    // shows at the end belongs to an escaped label, so always add ours.
    std::string host = mx->host != nullptr ? mx->host : "";
    // For example, "mail.example.test" becomes "mail.example.test.", and the root "" becomes ".".
    host += '.';
    records.push_back(MX{std::move(host), mx->priority});
  }
  if (records.empty()) return base::Fail(NoRecords());
  return records;
}

base::Result<std::vector<std::string>> ParsePTR(std::span<const unsigned char> reply) {
  if (auto complete = CheckComplete(reply); !complete) return base::Fail(complete.error());
  hostent* host = nullptr;
  // The address only fills the hostent's address list, which we do not read.
  const in_addr unused{};
  const int status =
      ares_parse_ptr_reply(reply.data(), Length(reply), &unused, sizeof unused, AF_INET, &host);
  std::unique_ptr<hostent, decltype(&ares_free_hostent)> owned(host, &ares_free_hostent);
  if (status != ARES_SUCCESS) return base::Fail(StatusError(status));

  std::vector<std::string> names;
  // Strips one final dot, skips empty names and keeps each name once. Because h_name is added
  // before the aliases, the result lists names in the order they first appear.
  auto add = [&](const char* name) {
    if (name == nullptr || *name == '\0') return;
    std::string text(name);
    if (text.ends_with('.')) text.pop_back();
    if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
  };
  if (host != nullptr) {
    add(host->h_name);
    for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      add(*alias);
    }
  }
  if (names.empty()) return base::Fail(NoRecords());
  return names;
}

base::Result<std::string> ReverseName(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::string name;
    static constexpr char kHex[] = "0123456789abcdef";
    // Walks the 16 bytes from last to first, writing the low nibble before the high one. This
    // gives 32 labels: for "::1" the last byte 0x01 yields "1.0.", and each zero byte yields
    // "0.0.", before "ip6.arpa".
    for (int i = 15; i >= 0; --i) {
      name += kHex[v6.s6_addr[i] & 0xf];
      name += '.';
      name += kHex[v6.s6_addr[i] >> 4];
      name += '.';
    }
    return name + "ip6.arpa";
  }
  return base::Fail(fmt::format("{} is not an IP address", base::Quote(text)));
}

base::Result<std::vector<std::string>> ParseTXT(std::span<const unsigned char> reply) {
  if (auto complete = CheckComplete(reply); !complete) return base::Fail(complete.error());
  ares_txt_ext* list = nullptr;
  const int status = ares_parse_txt_reply_ext(reply.data(), Length(reply), &list);
  std::unique_ptr<ares_txt_ext, decltype(&ares_free_data)> owned(list, &ares_free_data);
  if (status != ARES_SUCCESS) return base::Fail(StatusError(status));

  std::vector<std::string> texts;
  for (const ares_txt_ext* chunk = list; chunk != nullptr; chunk = chunk->next) {
    // c-ares splits a record into one chunk per character string and marks the first with
    // record_start. The empty() guard gives a first chunk without that flag a text to append to.
    // Strings "v=DMARC1; " and "p=none" of one record join to "v=DMARC1; p=none".
    if (chunk->record_start || texts.empty()) texts.emplace_back();
    if (chunk->txt != nullptr)
      texts.back().append(reinterpret_cast<const char*>(chunk->txt), chunk->length);
  }
  if (texts.empty()) return base::Fail(NoRecords());
  return texts;
}

}  // namespace dns
