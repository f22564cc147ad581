/*
 * Exchanges a client id and API key for a token with a limited life, and checks such tokens later.
 * Exchange records each token's expiry in expiry_, and Verify consults that record without reading
 * the token's claims. The methods that use the keys, the lifetime or the records hold mu_, so they
 * can be called from several threads.
 */
#include "sandbox/auth.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "sandbox/util.h"

namespace tidewarden::sandbox {

Auth::Auth(std::vector<std::string> api_keys, std::chrono::seconds jwt_lifetime, const Clock& clock)
    : clock_(clock), api_keys_(api_keys.begin(), api_keys.end()), lifetime_(jwt_lifetime) {}

namespace {

// A missing field and an empty one look the same to the caller.
std::string Field(const std::map<std::string, std::string>& form, const char* name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// Compares whole words: with "abc" wanted, "ab abc" matches on its second word and "abcd" does not
// match.
bool ScopeNames(const std::string& scope, std::string_view wanted) {
  std::istringstream words(scope);
  std::string word;
  while (words >> word) {
    if (word == wanted) return true;
  }
  return false;
}

}  // namespace

Result<Grant> Auth::Exchange(const std::map<std::string, std::string>& form) {
  std::string grant_type = Field(form, "grant_type");
  if (grant_type.empty()) return ApiError{400, "invalid_request"};
  if (grant_type != "client_credentials") return ApiError{400, "unsupported_grant_type"};
  std::string client_id = Field(form, "client_id");
  std::string secret = Field(form, "client_secret");
  if (client_id.empty() || secret.empty()) return ApiError{400, "invalid_request"};

  // Held from the key check to the recording, so a key cannot be removed between the two.
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown client and a wrong key get the same answer, and both are judged before the scope.
  if (client_id != kClientId || api_keys_.count(secret) == 0) {
    return ApiError{401, "invalid_client"};
  }
  if (!ScopeNames(Field(form, "scope"), kApiScope)) return ApiError{400, "invalid_scope"};

  // The clock is read once, so exp is exactly the lifetime after iat: 1000 and 1300 for 300
  // seconds.
  auto now = clock_.Now();
  auto expires = now + lifetime_;
  auto unix = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Shaped like a signed JWT so that clients treating it as opaque text see the real form; the
  // signature is random since only this process ever checks the token, by lookup.
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"iss", "tidewarden-sandbox"}, {"sub", client_id},
                           {"scope", kGrantedScope},      {"iat", unix(now)},
                           {"exp", unix(expires)},        {"jti", RandomUuid()}};
  std::string jwt = tfplugin::base::EncodeBase64Url(header.dump()) + "." +
                    tfplugin::base::EncodeBase64Url(claims.dump()) + "." + RandomBase64Url(32);
  expiry_.emplace(jwt, expires);
  ++issued_;
  issued_jwts_.push_back({jwt, secret});
  return Grant{jwt, lifetime_.count()};
}

bool Auth::Verify(std::string_view jwt) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = expiry_.find(jwt);
  // The comparison is strict, so a token is refused from the very instant it expires.
  // ExpireAllJwts depends on this.
  return it != expiry_.end() && clock_.Now() < it->second;
}

// Affects tokens issued from now on; those already in expiry_ keep their time.
void Auth::SetJwtLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  lifetime_ = lifetime;
}

std::chrono::seconds Auth::JwtLifetime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lifetime_;
}

void Auth::AddApiKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  api_keys_.insert(key);
}

// Stops further exchanges with the key, but tokens already obtained with it stay valid until they
// expire. Returns false if the key was not held.
bool Auth::RemoveApiKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return api_keys_.erase(key) > 0;
}

void Auth::ExpireAllJwts() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_.Now();
  // Taking the minimum leaves tokens that had already expired at their earlier time.
  for (auto& [jwt, until] : expiry_) until = std::min(until, now);
}

size_t Auth::IssuedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

// Returns a copy made under the lock, so the caller can walk it while Exchange adds more.
std::vector<IssuedJwt> Auth::Issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_jwts_;
}

}  // namespace tidewarden::sandbox
