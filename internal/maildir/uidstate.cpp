// The .uidvalidity file of a folder: the next UID and the UID validity as a
// small JSON object, used when a folder is examined read-only.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/maildir/fsutil.h"
#include "internal/maildir/maildir.h"

namespace maildir {
namespace {

constexpr std::string_view kStateFile = ".uidvalidity";

// A member that is a whole number that fits in 32 bits, else 0.
uint32_t member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_unsigned()) return 0;
  const auto value = it->get<uint64_t>();
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

uint32_t newValidity() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint32_t>(seconds.count());
}

base::Result<UIDState> Maildir::ReadUIDState(std::string_view domain, std::string_view user,
                                             std::string_view folder) const {
  auto dir = folderPath(domain, user, folder);
  if (!dir) return base::Fail(dir.error());
  UIDState state;
  if (auto text = readFile(joinPath({*dir, kStateFile})); text) {
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) state = {member(doc, "UIDNext"), member(doc, "UIDValidity")};
  }
  if (state.validity == 0) return UIDState{1, newValidity()};
  return state;
}

base::Result<void> Maildir::WriteUIDState(std::string_view domain, std::string_view user,
                                          std::string_view folder, uint32_t next,
                                          uint32_t validity) const {
  auto dir = folderPath(domain, user, folder);
  if (!dir) return base::Fail(dir.error());
  return replaceFile(joinPath({*dir, kStateFile}),
                     fmt::format(R"({{"UIDNext":{},"UIDValidity":{}}})", next, validity), 0640);
}

}  // namespace maildir
