// zip and gzip over libzip and zlib, memory to memory.
#include "internal/dmarc/archive.h"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/dmarc/ingest.h"

namespace dmarc {
namespace {

// zip_discard closes the archive without writing anything back, which fits an archive opened
// read-only; the deleter also frees the source the archive has taken over.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads an open entry until its end or the cut, whichever comes first.
base::Result<std::string> readEntry(zip_file_t* file) {
  std::string out;
  char buffer[64 * 1024];
  // The loop stops at the cut even if the entry goes on. For example, with 8 MiB minus 10 bytes
  // already read, want is 10, so the result is never longer than kMaxPartBytes.
  while (out.size() < kMaxPartBytes) {
    const zip_uint64_t want = std::min<zip_uint64_t>(sizeof buffer, kMaxPartBytes - out.size());
    const zip_int64_t n = zip_fread(file, buffer, want);
    // A read error discards whatever was read so far and reports libzip's message for this file.
    if (n < 0) return base::Fail(zip_error_strerror(zip_file_get_error(file)));
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::vector<std::string> unzipFirstXML(std::string_view data) {
  std::vector<std::string> docs;
  zip_error_t error;
  zip_error_init(&error);
  // freep = 0 tells libzip not to free the bytes, so data must stay valid until the archive is
  // discarded on return.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return docs;
  }
  std::unique_ptr<zip_t, ZipClose> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  // On a failed open the archive has not taken over the source, so it has to be freed here.
  if (!archive) {
    zip_source_free(source);
    return docs;
  }
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries && i < kMaxZipEntries; ++i) {
    const char* rawName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (rawName == nullptr) continue;
    const std::string name = base::ToLower(rawName);
    // Names are lower-cased first, so "REPORT.XML" is accepted; directory entries and other
    // extensions are skipped.
    if (name.ends_with("/") || !name.ends_with(".xml")) continue;
    std::unique_ptr<zip_file_t, ZipFileClose> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) continue;
    auto body = readEntry(file.get());
    // Entries that fail to read, or whose bodies isXMLDoc rejects, are dropped without an error,
    // so one bad entry does not lose the others.
    if (body && isXMLDoc(*body)) docs.push_back(std::move(*body));
  }
  return docs;
}

base::Result<std::string> gunzip(std::string_view data) {
  z_stream z{};
  // 16 + window bits: a gzip wrapper, not a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: init failed");
  // Calls inflateEnd on every return path; z itself lives on the stack, so the deleter only
  // releases zlib's internal state.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> owned(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < kMaxPartBytes) {
    const size_t room = std::min(sizeof buffer, kMaxPartBytes - out.size());
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // inflate leaves avail_out as the unused room, so room minus avail_out is what this round
    // produced.
    out.append(buffer, room - z.avail_out);
    if (rc == Z_STREAM_END) return out;
    // Z_BUF_ERROR with all input consumed means the stream ended before its trailer.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return base::Fail("gzip: unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Fail(fmt::format("gzip: {}", z.msg != nullptr ? z.msg : "invalid data"));
    }
  }
  // Reaching the cut before Z_STREAM_END is not an error: the caller gets the first kMaxPartBytes
  // bytes.
  return out;  // cut at the limit
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("gzip: init failed");
  }
  std::unique_ptr<z_stream, decltype(&deflateEnd)> owned(&z, deflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  // deflateBound is the largest output this input can need, so a single Z_FINISH call must reach
  // Z_STREAM_END; any other result is treated as failure.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return base::Fail("gzip: deflate failed");
  // Shrinks the buffer from the bound to the bytes actually written.
  out.resize(z.total_out);
  return out;
}

}  // namespace dmarc
