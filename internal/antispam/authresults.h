// The value of the Authentication-Results header field the server puts in
// front of every stored inbound message: one line naming what SPF, DKIM and
// DMARC concluded, for mail clients and later filters to read.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/antispam/scanner.h"
#include "internal/dkim/result.h"
#include "internal/dmarc/verdict.h"
#include "internal/spf/verdict.h"

namespace antispam {

// For example "mx.example.net; spf=pass; dkim=pass header.d=example.org
// header.s=sel; dmarc=pass (p=REJECT) header.from=example.org".
// dmarc_policy is the published p= value (empty without a policy);
// dmarc_action is what the server decided. The From domain and the DKIM d=
// and s= are written only when they are plain domain names.
std::string BuildAuthResults(std::string_view authserv_id, std::string_view from_domain,
                             spf::Verdict spf_result,
                             std::span<const dkim::VerificationResult> dkim,
                             dmarc::Verdict dmarc_result, std::string_view dmarc_policy,
                             Action dmarc_action);

// The message without the Authentication-Results fields that carry our own
// authserv-id (compared without regard to case): only we may speak in our
// name. Other fields, their order and the body stay as they are.
std::string WithoutOwnAuthResults(std::string message, std::string_view authserv_id);

}  // namespace antispam
