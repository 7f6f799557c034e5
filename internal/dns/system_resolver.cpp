/*
 * Implements SystemResolver on top of Exchange. Each lookup sends its query types through the
 * resolver's ChannelPool and parses the raw replies with the parsers from answers.h. LookupMX,
 * LookupTXT and LookupAddr share LookupOne, which sends one type and prefixes any error with
 * "lookup <name>". LookupHost sends A and AAAA together and merges what comes back. The factories
 * go through Checked, which takes one channel up front so that a configuration unable to give a
 * channel fails at construction; Platform skips that check.
 */
#include "internal/dns/system_resolver.h"

#include <arpa/nameser.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "internal/dns/answers.h"
#include "internal/dns/server_address.h"

namespace dns {
namespace {

base::Error ForName(const base::Error& error, std::string_view name) {
  return error.Wrap(fmt::format("lookup {}", name));
}

// Runs a single query and reads the reply with parse.
template <typename Parse>
auto LookupOne(const base::Context& ctx, ChannelPool& channels, std::string_view name, int type,
               Parse parse) -> decltype(parse(std::span<const unsigned char>{})) {
  // Exchange takes a span of types and gives one Reply per type, so with a single type front() is
  // that query's reply.
  const std::array<int, 1> types = {type};
  auto replies = Exchange(ctx, channels, name, types);
  if (!replies) return base::Fail(ForName(replies.error(), name));
  const Reply& reply = replies->front();
  if (!reply) return base::Fail(ForName(reply.error(), name));
  auto parsed = parse(*reply);
  if (!parsed) return base::Fail(ForName(parsed.error(), name));
  return parsed;
}

std::mt19937_64& Random() {
  // One engine per thread, seeded once from random_device, so concurrent lookups never share an
  // engine.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

base::Result<std::shared_ptr<SystemResolver>> SystemResolver::Checked(ChannelConfig config) {
  // The pool takes its configuration by value, and this single check covers every later lookup.
  auto resolver = std::make_shared<SystemResolver>(Key(), std::move(config));
  // Make the first channel now, so a configuration that cannot work fails here.
  auto channel = resolver->channels_.Take();
  if (!channel) return base::Fail(channel.error());
  channel->Reusable();
  return resolver;
}

base::Result<std::shared_ptr<SystemResolver>> SystemResolver::FromSystemConfig() {
  return Checked(ChannelConfig{});
}

base::Result<std::shared_ptr<SystemResolver>> SystemResolver::ForServers(
    const std::vector<std::string>& servers) {
  return ForServers(servers, ServerOptions{});
}

base::Result<std::shared_ptr<SystemResolver>> SystemResolver::ForServers(
    const std::vector<std::string>& servers, const ServerOptions& options) {
  if (servers.empty()) return base::Fail("no DNS servers given");
  ChannelConfig config;
  for (const std::string& text : servers) {
    auto server = ParseServerAddress(text);
    if (!server) return base::Fail(server.error());
    config.servers.push_back(*server);
  }
  // A zero AttemptTimeout is passed on as zero, which the channel setup treats as keeping
  // resolv.conf's value.
  config.attempt_timeout = options.AttemptTimeout;
  config.udp_only = options.UDPOnly;
  return Checked(std::move(config));
}

base::Result<std::vector<std::string>> SystemResolver::LookupHost(const base::Context& ctx,
                                                                  std::string_view name) const {
  static constexpr std::array<int, 2> kTypes = {ns_t_a, ns_t_aaaa};
  static constexpr std::array<int, 2> kFamilies = {AF_INET, AF_INET6};
  auto replies = Exchange(ctx, channels_, name, kTypes);
  if (!replies) return base::Fail(ForName(replies.error(), name));

  // Whatever addresses came back win; otherwise a real failure is reported
  // before "not found", since it leaves open whether the name has addresses.
  std::vector<std::string> addresses;
  std::optional<base::Error> failure;
  std::optional<base::Error> not_found;
  // kTypes and kFamilies share their index: reply 0 is the A query, parsed as AF_INET; reply 1 is
  // AAAA, parsed as AF_INET6.
  for (size_t i = 0; i < kTypes.size(); ++i) {
    const Reply& reply = (*replies)[i];
    auto parsed = reply ? ParseAddresses(*reply, kFamilies[i])
                        : base::Result<std::vector<std::string>>(base::Fail(reply.error()));
    if (parsed) {
      addresses.insert(addresses.end(), parsed->begin(), parsed->end());
    } else if (parsed.error().Is(base::ErrorKind::kNotFound)) {
      // Only the first error of each kind is kept.
      if (!not_found) not_found = parsed.error();
    } else if (!failure) {
      failure = parsed.error();
    }
  }
  if (!addresses.empty()) return addresses;
  // Example: A has no data (kNotFound) and AAAA timed out, so the timeout is reported; when both
  // are kNotFound, the A error is.
  return base::Fail(ForName(failure ? *failure : *not_found, name));
}

base::Result<std::vector<MX>> SystemResolver::LookupMX(const base::Context& ctx,
                                                       std::string_view name) const {
  auto records = LookupOne(ctx, channels_, name, ns_t_mx, ParseMX);
  if (!records) return records;
  // Shuffle first so the stable sort leaves equal preferences in random order.
  std::ranges::shuffle(*records, Random());
  std::ranges::stable_sort(*records, {}, &MX::Pref);
  return records;
}

base::Result<std::vector<std::string>> SystemResolver::LookupTXT(const base::Context& ctx,
                                                                 std::string_view name) const {
  return LookupOne(ctx, channels_, name, ns_t_txt, ParseTXT);
}

base::Result<std::vector<std::string>> SystemResolver::LookupAddr(const base::Context& ctx,
                                                                  std::string_view ip) const {
  auto name = ReverseName(ip);
  // ReverseName fails on a text that is no IP address; that error only gets "lookup", since there
  // is no name to add.
  if (!name) return base::Fail(name.error().Wrap("lookup"));
  return LookupOne(ctx, channels_, *name, ns_t_ptr, ParsePTR);
}

std::shared_ptr<SystemResolver> Platform() {
  // Built without the check of FromSystemConfig: channels are made as
  // lookups need them, so a broken configuration shows in each lookup's error.
  static const auto platform =
      std::make_shared<SystemResolver>(SystemResolver::Key(), ChannelConfig{});
  return platform;
}

}  // namespace dns
