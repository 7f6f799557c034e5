// Test support: report mails in the shapes large receivers send (zip, gzip,
// plain XML) and hostile ones (archive and compression bombs, entity
// tricks, deep MIME nesting), all built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dmarc::testing {

// A small report document for domain with the given id; an empty id leaves
// report_id out.
std::string ReportXML(std::string_view reportID, std::string_view domain = "example.test");

struct ZipEntry {
  std::string name;    // ending in "/" for a directory
  std::string data;    // stored deflated
  uint64_t zeros = 0;  // instead of data: this many zero bytes, deflated as a stream
};
std::string MakeZip(const std::vector<ZipEntry>& entries);

// A gzip stream of data, or of that many zero bytes.
std::string GzipOf(std::string_view data);
std::string GzipOfZeros(uint64_t zeros);

// A mail with one text part and one base64 attachment of that name.
std::string MailWithAttachment(std::string_view messageID, std::string_view filename,
                               std::string_view contentType, std::string_view body);
// A plain mail whose body is text.
std::string PlainMail(std::string_view messageID, std::string_view body);
// A report attached below depth levels of nested multiparts.
std::string NestedMail(int depth, std::string_view xml);

// The mail as our MX stores it: its Authentication-Results field first,
// from authservID, with the DMARC result for fromDomain.
std::string Authenticated(std::string_view mail, std::string_view authservID = "mail.lumend.local",
                          std::string_view dmarcResult = "pass",
                          std::string_view fromDomain = "receiver.test");

// Base64 in lines of 76 characters.
std::string Base64Lines(std::string_view data);

}  // namespace dmarc::testing
