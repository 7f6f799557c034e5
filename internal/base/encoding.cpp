// Base64 over OpenSSL's block coder, with the strict checks it lacks.
#include "internal/base/encoding.h"

#include <openssl/evp.h>

#include <climits>

namespace base {
namespace {

// Only the 64 standard digits count; '=' is excluded and handled as padding separately, and
// URL-safe digits are rejected.
bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes text already known to be well-formed padded Base64.
std::optional<std::string> decodeChecked(std::string_view text, size_t padding) {
  // EVP_DecodeBlock takes an int length, so larger input is refused.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, counting pad positions as zero bytes;
  // for "YQ==" n is 3, and removing the 2 padding bytes leaves 1 byte.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Encoded in pieces so sizes always fit OpenSSL's int lengths.
  constexpr size_t kChunk = 3 * 1024 * 1024;
  for (size_t pos = 0; pos < data.size(); pos += kChunk) {
    const std::string_view piece = data.substr(pos, kChunk);
    const size_t start = out.size();
    // Four characters for each started group of 3 bytes, plus 1 for the NUL that EVP_EncodeBlock
    // writes after them; the resize below trims that NUL.
    out.resize(start + (piece.size() + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    out.resize(start + static_cast<size_t>(n));
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view digits = text.substr(0, text.size() - padding);
  for (const char c : digits) {
    if (!inAlphabet(c)) return std::nullopt;
  }
  // Empty text decodes to empty without calling OpenSSL.
  if (text.empty()) return std::string();
  return decodeChecked(text, padding);
}

std::optional<std::string> Base64DecodeUnpadded(std::string_view text) {
  // A length of 1 mod 4 leaves 6 bits, not enough for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  for (const char c : text) {
    if (!inAlphabet(c)) return std::nullopt;
  }
  // The text is padded up to a multiple of 4: "YQ" gets 2 signs and becomes "YQ==".
  const size_t padding = (4 - text.size() % 4) % 4;
  std::string padded(text);
  padded.append(padding, '=');
  if (padded.empty()) return std::string();
  return decodeChecked(padded, padding);
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // High nibble first, so byte 0xab gives "ab".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string HexString(std::string_view bytes) {
  return HexString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace base
