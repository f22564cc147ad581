// Small utilities shared by the plugin tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/cert_facts.h"

namespace twtest {

// Sets TZ for the scope (restoring it afterwards); single-threaded test setup only.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// What the host's verifier needs from the plugin's certificate, made at about `madeAt`.
inline void ExpectHostVerifiable(const CertificateFacts& facts, std::time_t madeAt) {
  EXPECT_TRUE(facts.selfSigned);
  EXPECT_EQ(facts.commonName, "localhost");
  EXPECT_NE(std::find(facts.dnsNames.begin(), facts.dnsNames.end(), "localhost"),
            facts.dnsNames.end());
  EXPECT_TRUE(facts.isCa);
  constexpr uint32_t kUsage =
      KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN;
  EXPECT_EQ(facts.keyUsage & kUsage, kUsage);
  EXPECT_TRUE(facts.serverAuth);
  EXPECT_TRUE(facts.clientAuth);
  // Backdated by 30 s; valid for 262,980 hours. Generous margins for a slow start.
  EXPECT_LE(facts.notBefore, madeAt - 25);
  EXPECT_GE(facts.notBefore, madeAt - 90);
  constexpr std::time_t kValidity = 262980L * 3600L;
  EXPECT_NEAR(static_cast<double>(facts.notAfter - facts.notBefore),
              static_cast<double>(kValidity + 30), 1.0);
  EXPECT_EQ(facts.signatureNid, NID_ecdsa_with_SHA256);
  EXPECT_EQ(facts.curveNid, NID_X9_62_prime256v1);
}

}  // namespace twtest
