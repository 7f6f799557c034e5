// Escaping for the XML documents the program writes by hand (DMARC reports,
// the client autoconfiguration document).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Text made safe for XML element content and quoted attribute values alike:
// & < > " ' become entity references and tab, LF and CR character
// references, so none of them can change the document's structure or be
// normalised away in an attribute.
std::string XMLEscape(std::string_view text);

}  // namespace base
