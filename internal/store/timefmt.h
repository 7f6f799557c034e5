// The two text forms of time values in the database. The program writes the
// long form ("2026-03-01 14:05:09.25 +0000 UTC"); SQLite's CURRENT_TIMESTAMP
// writes the short form ("2026-03-01 14:05:09", UTC). Reads accept both and
// the other forms other writers of the shared file use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace store {

using Time = std::chrono::system_clock::time_point;

enum class Zone { kLocal, kUTC };

// The long form, in the local zone or in UTC.
std::string FormatLongTime(Time t, Zone zone);
// The short form, always UTC, whole seconds.
std::string FormatShortUTC(Time t);
// Parses any accepted form; text in none of them is an error.
base::Result<Time> ParseTime(std::string_view text);

}  // namespace store
