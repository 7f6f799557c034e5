// Judging a served certificate: who issued it, how long it has left and
// whether it names the mail host exactly.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/onboard/onboard.h"

namespace onboard {
namespace {

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::string issuerText(X509* certificate) {
  X509_NAME* issuer = X509_get_issuer_name(certificate);
  if (issuer == nullptr) return "";
  const int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return cn;
    }
    OPENSSL_free(utf8);
  }
  // No common name: the whole name in one line.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), issuer, 0, XN_FLAG_ONELINE) < 0) return "";
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  return size > 0 ? std::string(text, static_cast<size_t>(size)) : "";
}

bool coversHost(X509* certificate, std::string_view host) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<size_t>(ASN1_STRING_length(dns)));
    // Exact names only: a wildcard is compared as the text it is.
    if (base::EqualFold(text, host)) return true;
  }
  return false;
}

}  // namespace

LeafAssessment AssessLeaf(X509* certificate, std::string_view host) {
  LeafAssessment out;
  out.Issuer = issuerText(certificate);
  out.Covers = coversHost(certificate, host);
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate)) == 1) {
    // days and seconds share their sign; whole hours over 24, toward zero.
    const int64_t hours = (static_cast<int64_t>(days) * 86400 + seconds) / 3600;
    out.DaysLeft = hours / 24;
    out.Expired = days < 0 || seconds < 0;
  } else {
    out.Expired = true;
  }
  return out;
}

std::string DefaultMailHostname(std::string_view domain) {
  return "mx." + base::ToLower(base::TrimSpace(domain));
}

}  // namespace onboard
