// The split-horizon resolver: names under the private mesh suffixes go to
// the mesh DNS server, every other name to the upstream server. The daemon
// configures one package-wide instance at start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/system_resolver.h"

namespace dns {

class Resolver {
 public:
  // The server a client talks to, as "address:port" ("" when there is no
  // such client).
  const std::string& MeshServer() const;
  const std::string& UpstreamServer() const;
  // Lower case, without trailing dot; empty only when New had no default.
  const std::vector<std::string>& Suffixes() const;

  // The lookups ask the mesh server for mesh names and the upstream server
  // for the rest; a missing server leaves its names to the system resolver.
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view name) const;
  base::Result<std::vector<MX>> LookupMX(const base::Context& ctx, std::string_view name) const;
  // The MX hosts in the order of LookupMX.
  base::Result<std::vector<std::string>> LookupMXHosts(const base::Context& ctx,
                                                       std::string_view name) const;
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const;

  // Is name one of the suffixes or under one (case and a final dot ignored)?
  bool isMesh(std::string_view name) const;

  // Only New can name the key; public for std::make_shared.
  class Key {
    friend std::shared_ptr<const Resolver> New(std::string_view mesh, std::string_view upstream,
                                               const std::vector<std::string>& suffixes,
                                               std::string_view default_suffix);
    Key() = default;
  };
  explicit Resolver(Key) {}

 private:
  // A client for one server text; a text that is no server address keeps
  // its error for the lookups sent its way.
  struct Client {
    std::string address;
    base::Result<std::shared_ptr<SystemResolver>> resolver;
  };

  friend std::shared_ptr<const Resolver> New(std::string_view mesh, std::string_view upstream,
                                             const std::vector<std::string>& suffixes,
                                             std::string_view default_suffix);
  static std::optional<Client> serverResolver(std::string_view server);
  base::Result<std::shared_ptr<SystemResolver>> clientFor(std::string_view name) const;

  // Set once by New and never changed, so lookups need no lock.
  std::optional<Client> mesh_;
  std::optional<Client> upstream_;
  std::vector<std::string> suffixes_;
};

// Builds a resolver: servers are trimmed (empty means none) and get ":53"
// when they name no port; suffixes are trimmed, lower-cased and stripped of
// one final dot, empty ones dropped, default_suffix (cleaned alike) when none
// is left.
std::shared_ptr<const Resolver> New(std::string_view mesh, std::string_view upstream,
                                    const std::vector<std::string>& suffixes,
                                    std::string_view default_suffix);

// Replaces the package default with New of the arguments.
void Configure(std::string_view mesh, std::string_view upstream,
               const std::vector<std::string>& suffixes, std::string_view default_suffix);

// The package default: New("", "", {}, "") until Configure replaces it, which
// sends every name to the system resolver.
std::shared_ptr<const Resolver> Default();

}  // namespace dns
