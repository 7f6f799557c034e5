/*
 * Reads the process environment into a Config record through parsers that all start from
 * getstring, so every value is trimmed and a variable that is unset or only white space takes its
 * default. Load reads DBPath before ACMECacheDir because the cache's default is derived from the
 * database path. OutboundSource then turns the record into source addresses: the override list
 * when it is non-empty, otherwise the listen address when it is one IP that is neither loopback
 * nor the wildcard.
 */
#include "internal/config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdlib>

#include "internal/base/text.h"

namespace config {

std::string getstring(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  // An unset variable (null from getenv) is read as empty text; the fallback itself is returned
  // untrimmed.
  const std::string_view value = base::TrimSpace(raw ? raw : "");
  return std::string(value.empty() ? fallback : value);
}

int64_t getint(const char* name, int64_t fallback) {
  const std::string raw = getstring(name, "");
  std::string_view text = raw;
  if (text.empty()) return fallback;
  // An optional sign, then digits only; from_chars rejects a leading '+'.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects a parse error (no digits, or beyond the int64_t range), text left over where parsing
  // stopped early such as "25x" or "0x19", and a lone "+".
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return fallback;
  // Negative values parse and are rejected here: "-1" and "0" both give the fallback.
  if (value < 1 || value > 65535) return fallback;
  return value;
}

bool getbool(const char* name, bool fallback) {
  const std::string word = base::ToLower(getstring(name, ""));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return fallback;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  for (const auto& piece : base::Split(text, ',')) {
    const std::string_view item = base::TrimSpace(piece);
    // Text of only commas gives an empty list; duplicates are kept in order.
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

namespace {

// The directory part of a path joined with a name, by the usual path rules:
// "mail.db" gives "acme-cache", "/var/lib/x/mail.db" gives "/var/lib/x/acme-cache".
std::string siblingOf(const std::string& path, std::string_view name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  std::string dir = path.substr(0, slash);
  // Collapse the trailing slashes of the directory part, keeping "/" itself.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Empty only when the one slash is the first character: "/mail.db" gives "/acme-cache".
  if (dir.empty()) dir = "/";
  // "./mail.db" gives the directory ".", so the bare name is returned, as for a path without a
  // slash.
  if (dir == ".") return std::string(name);
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

Config Load() {
  Config c;
  c.BindHost = getstring("TOLVEN_MAIL_BIND", "0.0.0.0");
  c.MXPort = getint("TOLVEN_MAIL_MX_PORT", 25);
  c.SMTPPort = getint("TOLVEN_MAIL_SMTP_PORT", 587);
  c.SMTPSPort = getint("TOLVEN_MAIL_SMTPS_PORT", 465);
  c.IMAPPort = getint("TOLVEN_MAIL_IMAP_PORT", 993);
  c.MailDir = getstring("TOLVEN_MAIL_MAILDIR", "/var/mail/tolven");
  c.DBPath = getstring("TOLVEN_MAIL_DB", "/var/lib/tolven-mail/mail.db");
  c.Hostname = getstring("TOLVEN_MAIL_HOSTNAME", kDefaultHostname);
  c.TLSCertFile = getstring("TOLVEN_MAIL_TLS_CERT", "");
  c.TLSKeyFile = getstring("TOLVEN_MAIL_TLS_KEY", "");
  c.ACMEEnable = getbool("TOLVEN_MAIL_ACME_ENABLE", false);
  c.ACMEDirectory = getstring("TOLVEN_MAIL_ACME_DIRECTORY", "");
  // Must follow the DBPath line: the default cache directory is derived from the database path
  // already read.
  c.ACMECacheDir = getstring("TOLVEN_MAIL_ACME_CACHE", siblingOf(c.DBPath, "acme-cache"));
  c.ACMEHTTPPort = getint("TOLVEN_MAIL_ACME_HTTP_PORT", 80);
  c.ACMEEmail = getstring("TOLVEN_MAIL_ACME_EMAIL", "");
  c.MXRequireTLS = getbool("TOLVEN_MAIL_MX_REQUIRE_TLS", false);
  c.HideClientIP = getbool("TOLVEN_MAIL_HIDE_CLIENT_IP", false);
  c.DMARCEnforce = getbool("TOLVEN_MAIL_DMARC_ENFORCE", true);
  c.DNSBLEnable = getbool("TOLVEN_MAIL_DNSBL_ENABLE", true);
  // A value of only commas leaves no zones; a blank value takes the default zone.
  c.DNSBLZones = splitList(getstring("TOLVEN_MAIL_DNSBL_ZONES", kDefaultDNSBLZone));
  c.RspamdURL = getstring("TOLVEN_MAIL_RSPAMD_URL", "");
  c.RspamdPassword = getstring("TOLVEN_MAIL_RSPAMD_PASSWORD", "");
  c.SRSSecret = getstring("TOLVEN_MAIL_SRS_SECRET", "");
  c.SRSPreviousSecret = getstring("TOLVEN_MAIL_SRS_SECRET_PREVIOUS", "");
  c.DKIMSelector = getstring("TOLVEN_MAIL_DKIM_SELECTOR", "mail");
  c.Smarthost = getstring("TOLVEN_MAIL_SMARTHOST", "");
  c.SmarthostUser = getstring("TOLVEN_MAIL_SMARTHOST_USER", "");
  c.SmarthostPass = getstring("TOLVEN_MAIL_SMARTHOST_PASS", "");
  c.DNSMeshServer = getstring("TOLVEN_MAIL_DNS_MESH_SERVER", "");
  c.DNSUpstream = getstring("TOLVEN_MAIL_DNS_UPSTREAM", "");
  c.DNSMeshSuffixes = getstring("TOLVEN_MAIL_DNS_MESH_SUFFIXES", kDefaultMeshSuffix);
  c.MetricsAddr = std::string(base::TrimSpace(getstring("TOLVEN_MAIL_METRICS_ADDR", "")));
  // A malformed override becomes the empty list, which hands the choice back to BindHost in
  // OutboundSource.
  c.OutboundBind = parseOutboundBind(getstring("TOLVEN_MAIL_OUTBOUND_BIND", ""));
  return c;
}

namespace {

// The family of an IP address text (AF_INET or AF_INET6), 0 when it is none.
int ipFamily(const std::string& text) {
  // An in6_addr is large enough for either family's binary form, so one buffer serves both tries.
  in6_addr raw{};
  if (inet_pton(AF_INET, text.c_str(), &raw) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), &raw) == 1) return AF_INET6;
  return 0;
}

// Loopback, the wildcard, or an IPv6 form of either: addresses that name no
// one interface another host could see.
bool isLoopbackOrWildcard(const std::string& text, int family) {
  if (family == AF_INET) {
    in_addr raw{};
    inet_pton(AF_INET, text.c_str(), &raw);
    const uint32_t ip = ntohl(raw.s_addr);
    return ip == 0 || (ip >> 24) == 127;
  }
  in6_addr raw{};
  inet_pton(AF_INET6, text.c_str(), &raw);
  if (IN6_IS_ADDR_V4MAPPED(&raw)) return true;  // binds an IPv4 source only on a v6 socket
  return IN6_IS_ADDR_LOOPBACK(&raw) || IN6_IS_ADDR_UNSPECIFIED(&raw);
}

}  // namespace

std::vector<std::string> parseOutboundBind(std::string_view text) {
  std::vector<std::string> items = splitList(text);
  bool seen4 = false, seen6 = false;
  for (const std::string& item : items) {
    const int family = ipFamily(item);
    bool& seen = family == AF_INET ? seen4 : seen6;
    if (family == 0 || seen) return {};
    seen = true;
  }
  return items;
}

SourceAddrs OutboundSource(const Config& c) {
  SourceAddrs out;
  if (!c.OutboundBind.empty()) {
    // parseOutboundBind allows at most one address per family, so each assignment fills its own
    // slot.
    for (const std::string& ip : c.OutboundBind) {
      (ipFamily(ip) == AF_INET ? out.IPv4 : out.IPv6) = ip;
    }
    return out;
  }
  std::string host(base::TrimSpace(c.BindHost));
  // Brackets around an IPv6 literal are stripped: "[::1]" becomes "::1"; "[]" is left as it is and
  // then fails as an address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const int family = ipFamily(host);
  // A host name, the wildcard, loopback or a v4-mapped address leaves both slots empty.
  if (family == 0 || isLoopbackOrWildcard(host, family)) return out;
  (family == AF_INET ? out.IPv4 : out.IPv6) = host;
  return out;
}

}  // namespace config
