/*
 * Builds the split resolver and keeps the package-wide instance. New turns each server text into a
 * Client whose SystemResolver is made at once, so a text that is no address is kept as an error
 * and only surfaces in lookups routed to it. Every lookup goes through clientFor, which picks the
 * mesh or upstream client by isMesh and falls back to Platform() when that side has no server. The
 * package default sits behind a shared_mutex; callers that still hold an earlier shared_ptr keep
 * using that unchanged object after Configure swaps in a new one.
 */
#include "internal/dns/resolver.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/base/text.h"

namespace dns {
namespace {

// Every try of a split-resolver client waits at most this long for the server.
constexpr std::chrono::seconds kServerTimeLimit{5};

struct PackageDefault {
  std::shared_mutex mu;
  // Starts with no servers and no suffixes, so isMesh is false for every name and clientFor sends
  // everything to Platform().
  std::shared_ptr<const Resolver> resolver = New("", "", {}, "");
};

PackageDefault& packageDefault() {
  // A function-local static is initialized once, thread-safely, on first use.
  static PackageDefault state;
  return state;
}

}  // namespace

std::optional<Resolver::Client> Resolver::serverResolver(std::string_view server) {
  const std::string_view trimmed = base::TrimSpace(server);
  if (trimmed.empty()) return std::nullopt;
  // Only a text without any ":" gets the port; an IPv6 server therefore
  // has to be written "[address]:port".
  std::string address(trimmed);
  if (address.find(':') == std::string::npos) address += ":53";
  SystemResolver::ServerOptions options;
  options.AttemptTimeout = kServerTimeLimit;
  options.UDPOnly = true;
  // A failed ForServers (for example for "dns.mesh:53") still yields a Client; the error sits in
  // its resolver field for clientFor to report.
  auto resolver = SystemResolver::ForServers({address}, options);
  return Client{std::move(address), std::move(resolver)};
}

std::shared_ptr<const Resolver> New(std::string_view mesh, std::string_view upstream,
                                    const std::vector<std::string>& suffixes,
                                    std::string_view default_suffix) {
  auto resolver = std::make_shared<Resolver>(Resolver::Key());
  resolver->mesh_ = Resolver::serverResolver(mesh);
  resolver->upstream_ = Resolver::serverResolver(upstream);
  auto add = [&resolver](std::string_view suffix) {
    std::string clean(base::TrimSpace(base::ToLower(suffix)));
    // Only one dot goes: "x.." becomes "x.", and "." becomes empty and is dropped.
    if (clean.ends_with('.')) clean.pop_back();
    if (!clean.empty()) resolver->suffixes_.push_back(std::move(clean));
  };
  for (const std::string& suffix : suffixes) add(suffix);
  // The default applies only when every given suffix cleaned down to nothing, for example {" ",
  // "."}.
  if (resolver->suffixes_.empty()) add(default_suffix);
  return resolver;
}

void Configure(std::string_view mesh, std::string_view upstream,
               const std::vector<std::string>& suffixes, std::string_view default_suffix) {
  // Built before taking the lock, so readers are not held up while New makes channels.
  auto fresh = New(mesh, upstream, suffixes, default_suffix);
  PackageDefault& state = packageDefault();
  std::unique_lock lock(state.mu);
  state.resolver = std::move(fresh);
}

std::shared_ptr<const Resolver> Default() {
  PackageDefault& state = packageDefault();
  std::shared_lock lock(state.mu);
  return state.resolver;
}

const std::string& Resolver::MeshServer() const {
  static const std::string kNone;
  return mesh_ ? mesh_->address : kNone;
}

const std::string& Resolver::UpstreamServer() const {
  static const std::string kNone;
  return upstream_ ? upstream_->address : kNone;
}

const std::vector<std::string>& Resolver::Suffixes() const { return suffixes_; }

bool Resolver::isMesh(std::string_view name) const {
  std::string host = base::ToLower(base::TrimSpace(name));
  if (host.ends_with('.')) host.pop_back();
  for (const std::string& suffix : suffixes_) {
    if (host == suffix) return true;
    // The character before the suffix must be a dot: "a.mesh.test" matches "mesh.test",
    // "evilmesh.test" does not.
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        host[host.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Result<std::shared_ptr<SystemResolver>> Resolver::clientFor(std::string_view name) const {
  const std::optional<Client>& client = isMesh(name) ? mesh_ : upstream_;
  // No server configured on this side, so the system configuration answers.
  if (!client) return Platform();
  if (!client->resolver)
    return base::Fail(client->resolver.error().Wrap(fmt::format("lookup {}", name)));
  return client->resolver;
}

base::Result<std::vector<std::string>> Resolver::LookupHost(const base::Context& ctx,
                                                            std::string_view name) const {
  auto client = clientFor(name);
  if (!client) return base::Fail(client.error());
  return (*client)->LookupHost(ctx, name);
}

base::Result<std::vector<MX>> Resolver::LookupMX(const base::Context& ctx,
                                                 std::string_view name) const {
  auto client = clientFor(name);
  if (!client) return base::Fail(client.error());
  return (*client)->LookupMX(ctx, name);
}

base::Result<std::vector<std::string>> Resolver::LookupMXHosts(const base::Context& ctx,
                                                               std::string_view name) const {
  auto records = LookupMX(ctx, name);
  if (!records) return base::Fail(records.error());
  std::vector<std::string> hosts;
  hosts.reserve(records->size());
  // The records are a local copy, so their host strings can be moved out.
  for (MX& record : *records) hosts.push_back(std::move(record.Host));
  return hosts;
}

base::Result<std::vector<std::string>> Resolver::LookupTXT(const base::Context& ctx,
                                                           std::string_view name) const {
  auto client = clientFor(name);
  if (!client) return base::Fail(client.error());
  return (*client)->LookupTXT(ctx, name);
}

}  // namespace dns
