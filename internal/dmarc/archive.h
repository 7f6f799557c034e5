// The compressed forms reports travel in: zip archives and gzip streams,
// read from memory only and cut at a fixed size while they are inflated,
// so that a small hostile attachment cannot grow into a large one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace dmarc {

// Every part, archive entry and inflated stream is cut here.
inline constexpr size_t kMaxPartBytes = 8 * 1024 * 1024;
// Entries of an archive looked at.
inline constexpr int kMaxZipEntries = 64;

// The ".xml" entries among the first 64 of a zip archive that read and
// look like XML documents, in archive order. An unreadable archive gives
// nothing.
std::vector<std::string> unzipFirstXML(std::string_view zip);

// The inflated gzip stream, at most kMaxPartBytes of it.
base::Result<std::string> gunzip(std::string_view data);

// A gzip stream (default compression) of the bytes.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace dmarc
