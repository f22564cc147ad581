// The emulated identity provider: the OAuth2 client-credentials exchange of an API key for a
// short-lived bearer JWT, and the check of those JWTs on every API request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/clock.h"
#include "sandbox/store.h"

namespace tidewarden::sandbox {

// The OAuth2 client the provider authenticates as.
inline constexpr std::string_view kClientId = "zckoqntjdm-bex";
// The scope the provider asks for; a request must name it.
inline constexpr std::string_view kApiScope = "tidewarden_api";
// The scope a token answer and an issued JWT name.
inline constexpr std::string_view kGrantedScope = "profile tidewarden_api";
// The key accepted when none is configured. A test key, not a secret.
inline constexpr std::string_view kDefaultApiKey = "sandbox-key";
inline constexpr std::chrono::seconds kDefaultJwtLifetime{300};

struct Grant {
  std::string access_token;
  int64_t expires_in = 0;  // seconds
};

// One JWT handed out, and the API key it was exchanged for.
struct IssuedJwt {
  std::string jwt;
  std::string api_key;
};

// Thread-safe (one lock). The clock must outlive the object.
class Auth {
 public:
  Auth(std::vector<std::string> api_keys, std::chrono::seconds jwt_lifetime, const Clock& clock);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // One token request, given its decoded form fields. Refusals carry OAuth error codes:
  // 400 "invalid_request" / "unsupported_grant_type" / "invalid_scope", 401 "invalid_client".
  Result<Grant> Exchange(const std::map<std::string, std::string>& form);

  // True when `jwt` was issued here and its lifetime has not run out.
  bool Verify(std::string_view jwt) const;

  void SetJwtLifetime(std::chrono::seconds lifetime);
  std::chrono::seconds JwtLifetime() const;
  void AddApiKey(const std::string& key);
  // A removed key is refused from then on; JWTs issued for it stay valid until they expire.
  bool RemoveApiKey(const std::string& key);
  // Ends the life of every JWT issued so far, as a key rotation on the platform would.
  void ExpireAllJwts();
  // How many JWTs have been issued.
  size_t IssuedCount() const;
  // Every JWT issued so far, oldest first, expired ones included.
  std::vector<IssuedJwt> Issued() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  std::set<std::string> api_keys_;
  std::chrono::seconds lifetime_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> expiry_;
  size_t issued_ = 0;
  std::vector<IssuedJwt> issued_jwts_;
};

}  // namespace tidewarden::sandbox
