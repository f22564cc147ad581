// Reads back the properties of a DER certificate that the host's TLS verifier relies on.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace twtest {

// What InspectCertificate found. When parsed is false the other fields still hold their defaults
// and say nothing about the input.
struct CertificateFacts {
  bool parsed = false;
  bool selfSigned = false;  // the signature verifies with the certificate's own key
  std::string commonName;
  std::vector<std::string> dnsNames;
  bool isCa = false;
  uint32_t keyUsage = 0;  // KU_* bits
  bool serverAuth = false;
  bool clientAuth = false;
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  int signatureNid = 0;
  int curveNid = 0;
};

// ASN.1 times are in UTC, hence timegm; mktime would shift the result by the host's time zone.
inline std::time_t AsTime(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

inline CertificateFacts InspectCertificate(std::string_view der) {
  CertificateFacts facts;
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return facts;
  facts.parsed = true;
  // Borrowed from cert: it must not be freed here and must not be used after X509_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Equal subject and issuer names alone prove nothing, so the signature must also verify with the
  // certificate's own key.
  facts.selfSigned = key != nullptr && X509_verify(cert, key) == 1 &&
                     X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  facts.commonName = cn;
  // Unlike the get0 results this is a fresh allocation, freed below; it is null when the extension
  // is absent, which leaves dnsNames empty.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      facts.dnsNames.emplace_back(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
          static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(names);
  // X509_check_ca has other nonzero results for weaker evidence, such as an old self-signed
  // version 1 certificate; 1 means that the CA flag is really set.
  facts.isCa = X509_check_ca(cert) == 1;
  // OpenSSL reports an absent usage extension as all bits set, meaning unrestricted. A certificate
  // without extended key usage therefore shows both serverAuth and clientAuth as true.
  facts.keyUsage = X509_get_key_usage(cert);
  uint32_t eku = X509_get_extended_key_usage(cert);
  facts.serverAuth = (eku & XKU_SSL_SERVER) != 0;
  facts.clientAuth = (eku & XKU_SSL_CLIENT) != 0;
  facts.notBefore = AsTime(X509_get0_notBefore(cert));
  facts.notAfter = AsTime(X509_get0_notAfter(cert));
  facts.signatureNid = X509_get_signature_nid(cert);
  char group[64] = {0};
  size_t groupLength = 0;
  if (key != nullptr &&
      EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &groupLength) == 1) {
    // The group may be named by its OpenSSL short name, such as prime256v1, or by its NIST name,
    // such as P-256, so both tables are tried.
    facts.curveNid = OBJ_sn2nid(group);
    if (facts.curveNid == NID_undef) facts.curveNid = EC_curve_nist2nid(group);
  }
  X509_free(cert);
  return facts;
}

}  // namespace twtest
