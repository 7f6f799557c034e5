// Byte-to-text encodings used across the program: Base64 in the standard
// and URL-safe alphabets, and lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Base64, standard alphabet, padded.
std::string Base64Encode(std::string_view data);

// Base64, URL-safe alphabet ('-' and '_'), without padding.
std::string Base64URLEncode(std::string_view data);

// Strict standard Base64 with padding: anything outside the alphabet (white
// space too), a wrong length or misplaced padding gives nothing. OpenSSL's
// own decoder is lenient about these, so the text is checked first.
std::optional<std::string> Base64Decode(std::string_view text);

// Standard alphabet without padding (the length may be anything but 1 mod 4).
std::optional<std::string> Base64DecodeUnpadded(std::string_view text);

// Lower-case hex digits of the bytes.
std::string HexString(std::span<const uint8_t> bytes);
std::string HexString(std::string_view bytes);

}  // namespace base
