// Base64 and SHA-256 over OpenSSL, in the exact forms DKIM needs: the
// standard alphabet, padded, and a strict decoder that accepts nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dkim {

// Base64, standard alphabet, padded.
std::string base64Encode(std::string_view data);

// Standard padded Base64. Anything outside the alphabet (white space too),
// a length that is not a multiple of four or misplaced padding gives none.
std::optional<std::string> base64DecodeStd(std::string_view text);

// Standard alphabet without padding.
std::optional<std::string> base64DecodeRaw(std::string_view text);

// The 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

}  // namespace dkim
