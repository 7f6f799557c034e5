// Sender Rewriting Scheme (SRS0 form) for mail the server forwards to
// members of a group outside its own domains: the envelope sender becomes
// an address of the forwarding domain that carries the original sender, a
// day stamp and a short keyed hash, so that the next hop's SPF check sees
// our domain and a bounce finds its way back to the real sender.
//
// The secrets are HMAC keys; they never appear in an error or a log line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace srs {

inline constexpr std::chrono::seconds kDefaultMaxAge = std::chrono::days(21);

struct Signer {
  // Current secret first, then optionally the previous one, exactly as
  // configured. A signer without secrets refuses both directions.
  std::vector<std::string> Secrets;
  // How long a rewritten address keeps reversing.
  std::chrono::seconds MaxAge = kDefaultMaxAge;

  // Rewrites sender for mail forwarded on behalf of forward_domain.
  base::Result<std::string> Forward(std::string_view sender, std::string_view forward_domain,
                                    std::chrono::system_clock::time_point now) const;
  // Checks a rewritten address and returns the sender it was made from.
  base::Result<std::string> Reverse(
      std::string_view address,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// A signer over the configured secrets, or none when the secret is blank.
// A blank previous secret is left out; a maximum age below one day means
// the default of 21 days.
std::shared_ptr<const Signer> New(std::string_view secret, std::string_view previous_secret,
                                  int max_age_days);

// Whether the local part of address begins with the SRS0 tag (any case)
// and has something after it.
bool IsSRS(std::string_view address);

// The first four characters of the URL-safe, unpadded Base64 of
// HMAC-SHA1(secret, "timestamp|domain|local|forward_domain"), or why the
// MAC could not be made (a hash made of nothing would match every address).
base::Result<std::string> hashFor(std::string_view secret, std::string_view timestamp,
                                  std::string_view sender_domain, std::string_view sender_local,
                                  std::string_view forward_domain);

}  // namespace srs
