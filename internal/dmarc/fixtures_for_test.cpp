/*
 * Builds test inputs byte by byte in memory: report XML, zip archives written by hand, gzip
 * streams and MIME mails. MakeZip writes a local header and data for each entry, then a central
 * directory and an end record. Its entries are raw-deflated by deflateStream, which also makes the
 * gzip streams. In zeros mode deflateStream repeats one compressed block so that a stream claims
 * many MiB while staying small, which is how the bombs are made. The mail builders base64 an
 * attachment, prepend an Authentication-Results field, or nest multiparts to a chosen depth.
 */
#include "internal/dmarc/fixtures_for_test.h"

#include <fmt/format.h>
#include <zlib.h>

#include <memory>

#include "internal/base/encoding.h"

namespace dmarc::testing {
namespace {

// Writes little-endian, low byte first: 0x0304 becomes 0x04 then 0x03. Only the low 16 bits of v
// are used.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// crc and size describe the uncompressed bytes; data is the compressed form.
struct Deflated {
  std::string data;
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Keeps draining while deflate fills the whole buffer, because a full buffer may mean more output
// is pending. A round that leaves room means this flush is complete.
std::string deflateCall(z_stream& z, std::string_view input, int flush) {
  std::string out;
  char buffer[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    deflate(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

// Deflates data, or a whole number of MiB of zeros; windowBits picks raw
// deflate (-15) or gzip (31). Zeros are never all in memory: after a full
// flush each MiB compresses to the same bytes, so one block is repeated and
// the gzip trailer is written for the whole length.
Deflated deflateStream(std::string_view data, uint64_t zeros, int windowBits) {
  Deflated out;
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  // In zeros mode data is empty, so this crc stays at its initial value and the zero chunks are
  // folded into it below.
  out.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  out.size = data.size();
  if (zeros == 0) {
    out.data = deflateCall(z, data, Z_FINISH);
    deflateEnd(&z);
    return out;
  }
  const std::string chunk(1 << 20, '\0');
  const auto chunkCRC = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
  // The first flushed chunk is kept separately, because the first output carries the stream header
  // (the gzip header when windowBits is 31). The second flushed chunk is the block that gets
  // repeated.
  out.data = deflateCall(z, chunk, Z_FULL_FLUSH);
  const std::string repeated = deflateCall(z, chunk, Z_FULL_FLUSH);
  // Starting at 1 counts the first chunk. For 3 MiB of zeros: the first block plus 2 copies of
  // repeated gives 3 MiB of deflate data. Any remainder below a whole MiB is dropped from the
  // data.
  for (uint64_t i = 1; i < zeros / chunk.size(); ++i) out.data += repeated;
  // crc32_combine extends the running CRC by one MiB of zeros per round without ever hashing those
  // bytes.
  for (uint64_t i = 0; i < zeros / chunk.size(); ++i) {
    out.crc =
        static_cast<uint32_t>(crc32_combine(out.crc, chunkCRC, static_cast<z_off_t>(chunk.size())));
  }
  out.size = zeros;
  std::string finish = deflateCall(z, "", Z_FINISH);
  deflateEnd(&z);
  // Only gzip (31) has a trailer. Raw deflate for zip has none, because MakeZip writes the crc and
  // size in the headers.
  if (windowBits > 15) {
    // The gzip trailer is 8 bytes: CRC-32, then the size modulo 2^32. zlib's trailer reflects only
    // the 2 MiB it compressed, so it is replaced with values for the full length.
    finish.resize(finish.size() - 8);  // zlib's trailer counts only what it saw
    out.data += finish;
    put32(out.data, out.crc);
    put32(out.data, static_cast<uint32_t>(out.size));
  } else {
    out.data += finish;
  }
  return out;
}

}  // namespace

std::string ReportXML(std::string_view reportID, std::string_view domain) {
  // An empty id leaves the element out entirely rather than writing it empty.
  const std::string id = reportID.empty() ? "" : fmt::format("<report_id>{}</report_id>", reportID);
  // The placeholders are the id, then the domain five times: the policy domain, the header_from of
  // the first record, its DKIM and SPF domains, and the header_from of the second record, which
  // has empty auth_results.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<feedback>\n  <report_metadata>\n"
      "    <org_name>receiver.test</org_name>\n    <email>noreply@receiver.test</email>\n"
      "    {}\n    <date_range><begin>1765670400</begin><end>1765756799</end></date_range>\n"
      "  </report_metadata>\n  <policy_published><domain>{}</domain><p>quarantine</p>"
      "<sp>reject</sp><pct>100</pct></policy_published>\n"
      "  <record><row><source_ip>192.0.2.1</source_ip><count>3</count><policy_evaluated>"
      "<disposition>none</disposition><dkim>pass</dkim><spf>pass</spf></policy_evaluated></row>"
      "<identifiers><header_from>{}</header_from></identifiers><auth_results><dkim><domain>{}"
      "</domain><result>pass</result><selector>mail</selector></dkim><spf><domain>{}</domain>"
      "<result>pass</result></spf></auth_results></record>\n"
      "  <record><row><source_ip>198.51.100.9</source_ip><count>2</count><policy_evaluated>"
      "<disposition>quarantine</disposition><dkim>fail</dkim><spf>fail</spf></policy_evaluated>"
      "</row><identifiers><header_from>{}</header_from></identifiers><auth_results/></record>\n"
      "</feedback>\n",
      id, domain, domain, domain, domain, domain);
}

// No data descriptors are written, because each entry's crc and sizes are known before its header.
// All fields are the plain 32-bit forms.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const bool dir = e.name.ends_with("/");
    // Directory entries are stored (method 0) with no data and get the directory attribute 0x10 in
    // the central entry; file entries use method 8 (deflate).
    const Deflated d = dir ? Deflated{} : deflateStream(e.data, e.zeros, -15);
    // The local header's offset is taken before it is written, because the central entry must
    // point to it.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method = dir ? 0 : 8;
    auto header = [&](std::string& to, bool centralEntry) {
      put32(to, centralEntry ? 0x02014b50 : 0x04034b50);
      if (centralEntry) put16(to, 20);  // version made by
      put16(to, 20);                    // version needed
      put16(to, 0);                     // flags
      put16(to, method);
      put16(to, 0);  // time
      put16(to, 0);  // date
      put32(to, d.crc);
      put32(to, static_cast<uint32_t>(d.data.size()));
      // The uncompressed size comes from d.size, so a zeros entry claims its full inflated length.
      put32(to, static_cast<uint32_t>(d.size));
      put16(to, static_cast<uint32_t>(e.name.size()));
      put16(to, 0);  // extra
      if (centralEntry) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, dir ? 0x10 : 0);
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += d.data;
    header(central, true);
  }
  // The end record needs the central directory's start offset, so it is taken before the directory
  // is appended.
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count on this disk and the total count are the same, since everything is on one
  // disk.
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

// GzipOf compresses the given bytes; GzipOfZeros ignores data and builds the stream from zero MiB
// blocks.
std::string GzipOf(std::string_view data) { return deflateStream(data, 0, 31).data; }
std::string GzipOfZeros(uint64_t zeros) { return deflateStream("", zeros, 31).data; }

std::string Base64Lines(std::string_view data) {
  const std::string encoded = base::Base64Encode(data);
  std::string out;
  // Every line ends in CRLF, the last one too, so the closing boundary can follow directly; empty
  // input gives an empty string.
  for (size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// filename appears twice, as the Content-Type name parameter and as the Content-Disposition
// filename.
std::string MailWithAttachment(std::string_view messageID, std::string_view filename,
                               std::string_view contentType, std::string_view body) {
  return fmt::format(
      "From: noreply@receiver.test\r\nTo: dmarc@example.test\r\nSubject: Report\r\n"
      "Message-ID: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: text/plain\r\n\r\nThe report is attached.\r\n"
      "--outer\r\nContent-Type: {}; name=\"{}\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"{}\"\r\n\r\n{}--outer--\r\n",
      messageID, contentType, filename, filename, Base64Lines(body));
}

// The field goes before the whole mail and always says spf=pass and dkim=pass. dmarcResult and
// fromDomain set the DMARC part, and fromDomain is also used as the DKIM header.d.
std::string Authenticated(std::string_view mail, std::string_view authservID,
                          std::string_view dmarcResult, std::string_view fromDomain) {
  return fmt::format(
      "Authentication-Results: {}; spf=pass; dkim=pass header.d={} header.s=s1; dmarc={} "
      "(p=REJECT) header.from={}\r\n{}",
      authservID, fromDomain, dmarcResult, fromDomain, mail);
}

// There is no MIME-Version field and a single text/plain body.
std::string PlainMail(std::string_view messageID, std::string_view body) {
  return fmt::format(
      "From: noreply@receiver.test\r\nTo: dmarc@example.test\r\nMessage-ID: {}\r\n"
      "Content-Type: text/plain\r\n\r\n{}",
      messageID, body);
}

// Each level declares boundary b<i>, and its only part is the next level. Closers are written
// innermost first: depth 2 gives b0, then b1, then text/xml, then --b1--, then --b0--. Depth 0
// gives a bare text/xml body.
std::string NestedMail(int depth, std::string_view xml) {
  std::string out =
      "From: noreply@receiver.test\r\nMessage-ID: <nested@receiver.test>\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < depth; ++i) {
    out += fmt::format("Content-Type: multipart/mixed; boundary=\"b{0}\"\r\n\r\n--b{0}\r\n", i);
  }
  out += fmt::format("Content-Type: text/xml\r\n\r\n{}\r\n", xml);
  for (int i = depth - 1; i >= 0; --i) out += fmt::format("--b{}--\r\n", i);
  return out;
}

}  // namespace dmarc::testing
