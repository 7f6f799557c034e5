// The postmaster's first password: 20 characters from alphabets without
// look-alike characters, every choice uniform. Choices are made by
// rejection sampling over random bytes, so no character is favoured the way
// a plain remainder would favour the first ones.
#include <array>
#include <string_view>
#include <utility>

#include "internal/base/random.h"
#include "internal/onboard/onboard.h"

namespace onboard {
namespace {

constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*-_";
constexpr size_t kLength = 20;

// Uniform indexes below a bound up to 256, from random bytes read in batches.
class Chooser {
 public:
  explicit Chooser(const RandomSource& random) : random_(random) {}

  base::Result<size_t> Below(size_t bound) {
    // The largest multiple of bound that fits in a byte; bytes above it are
    // thrown away so that every index is equally likely.
    const size_t limit = 256 - 256 % bound;
    while (true) {
      if (next_ == pool_.size()) {
        if (auto filled = random_(pool_); !filled) return base::Fail(filled.error());
        next_ = 0;
      }
      const size_t byte = pool_[next_++];
      if (byte < limit) return byte % bound;
    }
  }

 private:
  const RandomSource& random_;
  std::array<uint8_t, 64> pool_{};
  size_t next_ = pool_.size();
};

}  // namespace

base::Result<std::string> generatePassword(const RandomSource& random) {
  static const std::string all =
      std::string(kUpper) + std::string(kLower) + std::string(kDigits) + std::string(kSymbols);
  Chooser choose(random);
  std::string password;
  for (std::string_view alphabet : {kUpper, kLower, kDigits, kSymbols}) {
    auto index = choose.Below(alphabet.size());
    if (!index) return base::Fail(index.error());
    password += alphabet[*index];
  }
  while (password.size() < kLength) {
    auto index = choose.Below(all.size());
    if (!index) return base::Fail(index.error());
    password += all[*index];
  }
  for (size_t j = 0; j < kLength; ++j) {
    auto other = choose.Below(kLength);
    if (!other) return base::Fail(other.error());
    std::swap(password[j], password[*other]);
  }
  return password;
}

base::Result<std::string> GeneratePassword() { return generatePassword(base::RandomBytes); }

}  // namespace onboard
