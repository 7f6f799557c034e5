// The one configuration record, filled once from TOLVEN_MAIL_* environment
// variables. Malformed values never stop the program: each falls back to its
// default without a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// A host name under the special-use ".local" top-level domain: never a public
// name, so certificates are never requested for it.
inline constexpr std::string_view kDefaultHostname = "mail.lumend.local";
// The hosting platform's private mesh name space; also the name the SMTP
// services announce in their greetings.
inline constexpr std::string_view kDefaultMeshSuffix = "lumend.internal";
// One well-known public DNS blocklist.
inline constexpr std::string_view kDefaultDNSBLZone = "zen.spamhaus.org";

struct Config {
  std::string BindHost;
  int64_t MXPort = 0;
  int64_t SMTPPort = 0;
  int64_t SMTPSPort = 0;
  int64_t IMAPPort = 0;
  std::string MailDir;
  std::string DBPath;
  std::string Hostname;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool ACMEEnable = false;
  std::string ACMEDirectory;
  std::string ACMECacheDir;
  int64_t ACMEHTTPPort = 0;
  std::string ACMEEmail;
  bool MXRequireTLS = false;
  // Leave the submitting client's address and name out of the Received
  // field of submitted mail.
  bool HideClientIP = false;
  bool DMARCEnforce = false;
  bool DNSBLEnable = false;
  std::vector<std::string> DNSBLZones;
  std::string RspamdURL;
  std::string RspamdPassword;
  std::string SRSSecret;
  std::string SRSPreviousSecret;
  std::string DKIMSelector;
  std::string Smarthost;
  std::string SmarthostUser;
  std::string SmarthostPass;
  std::string DNSMeshServer;
  std::string DNSUpstream;
  std::string DNSMeshSuffixes;
  // host:port of the metrics endpoint; empty: none.
  std::string MetricsAddr;
  // Source addresses of outgoing SMTP connections: at most one IPv4 and one
  // IPv6 address. Empty: the listen address decides (OutboundSource).
  std::vector<std::string> OutboundBind;
};

// The source addresses outgoing SMTP connections leave from, one per
// family; an empty one leaves the choice to the kernel.
struct SourceAddrs {
  std::string IPv4;
  std::string IPv6;
};

// OutboundBind when set; otherwise the listen address when it is a single
// address that is neither loopback nor the wildcard (mail then leaves from
// the address it is received on, the one SPF and PTR name); otherwise none.
SourceAddrs OutboundSource(const Config& c);

// The OutboundBind rule: a list of IP addresses, at most one per family;
// anything else gives the default, the empty list.
std::vector<std::string> parseOutboundBind(std::string_view text);

// Reads the environment once and returns the filled record. Never fails.
Config Load();

// The parse rules, exposed for the commands that read single variables.
// Text with default: the trimmed value, or the default when that is empty.
// (Not named getenv, which would hide the C library's function here.)
std::string getstring(const char* name, std::string_view fallback);
// Port: a decimal integer between 1 and 65535, else the default.
int64_t getint(const char* name, int64_t fallback);
// Flag: 1/true/yes/on or 0/false/no/off in any case, else the default.
bool getbool(const char* name, bool fallback);
// List: split at commas, pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> splitList(std::string_view text);

}  // namespace config
