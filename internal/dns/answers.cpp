#include "internal/dns/answers.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <climits>
#include <memory>

#include "internal/dns/exchange.h"

namespace dns {
namespace {

// A truncated reply holds only part of the records; reading it would give a
// plainly incomplete answer. Without ARES_FLAG_IGNTC c-ares has already
// retried over TCP, so this only fires for UDP-only channels.
base::Result<void> CheckComplete(std::span<const unsigned char> reply) {
  if (reply.size() < 12 || reply.size() > INT_MAX) return base::Fail(StatusError(ARES_EBADRESP));
  if (reply[2] & 0x02) return base::Fail(base::Error("DNS answer truncated"));
  return {};
}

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
  std::unique_ptr<hostent, decltype(&ares_free_hostent)> owned(host, &ares_free_hostent);
  if (status != ARES_SUCCESS) return base::Fail(StatusError(status));

  std::vector<std::string> addresses;
  if (host != nullptr && host->h_addr_list != nullptr && host->h_addrtype == family) {
    for (char** addr = host->h_addr_list; *addr != nullptr; ++addr) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(family, *addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
  }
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
    host += '.';
    records.push_back(MX{std::move(host), mx->priority});
  }
  if (records.empty()) return base::Fail(NoRecords());
  return records;
}

base::Result<std::vector<std::string>> ParseTXT(std::span<const unsigned char> reply) {
  if (auto complete = CheckComplete(reply); !complete) return base::Fail(complete.error());
  ares_txt_ext* list = nullptr;
  const int status = ares_parse_txt_reply_ext(reply.data(), Length(reply), &list);
  std::unique_ptr<ares_txt_ext, decltype(&ares_free_data)> owned(list, &ares_free_data);
  if (status != ARES_SUCCESS) return base::Fail(StatusError(status));

  std::vector<std::string> texts;
  for (const ares_txt_ext* chunk = list; chunk != nullptr; chunk = chunk->next) {
    if (chunk->record_start || texts.empty()) texts.emplace_back();
    if (chunk->txt != nullptr)
      texts.back().append(reinterpret_cast<const char*>(chunk->txt), chunk->length);
  }
  if (texts.empty()) return base::Fail(NoRecords());
  return texts;
}

}  // namespace dns
