// The outgoing-mail signer: one fixed profile (rsa-sha256, relaxed/relaxed,
// the fields a reader sees with the ones a forger would add over-signed, a
// timestamp, no expiry, no body length).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dkim/key.h"

namespace dkim {

// Finds the active key of a domain: a key, none, or an error.
using KeyLookup = std::function<base::Result<std::optional<Key>>(std::string_view domain)>;

struct Signer {
  KeyLookup GetKey;

  // Signs with the key of the address's domain (the text after its last
  // "@"). The message comes back unchanged when there is no domain, no key
  // lookup or no key; a lookup error is returned as it is.
  base::Result<std::string> Sign(std::string_view message, std::string_view address) const;
};

// Signs one message with the key at the given Unix time. The header block
// comes back rewritten with CRLF line ends; the body is kept byte for byte.
base::Result<std::string> signMessage(std::string_view message, const Key& key, int64_t unixTime);

}  // namespace dkim
