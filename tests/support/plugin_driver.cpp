/*
 * Starts a plugin executable as a child process, reads its one-line handshake and opens gRPC
 * channels to the address found there. PluginProcess::Start builds the environment, adds a client
 * certificate when mutual TLS is on, and passes the first stdout line to Handshake::Parse; Dial
 * later turns the parsed address and certificate into a channel. The stubs are created on first
 * use over one cached channel. Identity creation, the health check and the reattach parser work
 * without a PluginProcess.
 */
#include "support/plugin_driver.h"

#include <grpcpp/generic/generic_stub.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace twtest {

std::string ProviderBinaryPath() {
  const char* dir = std::getenv("TW_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/terraform-provider-tidewarden";
}

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "plugin_driver: %s failed\n", what);
  std::abort();
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is passed as both issuer and subject since it signs itself. X509_add_ext stores
// a copy, so the extension made here is still ours to free.
void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("adding an extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

Identity MakeClientIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-521");
  if (key == nullptr) Die("P-521 key generation");
  X509* cert = X509_new();
  BIGNUM* serial = BN_new();
  BN_rand(serial, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  X509_set_version(cert, X509_VERSION_3);
  // 262,980 hours are 946,728,000 seconds, about 30 years. The start lies 30 seconds back, so a
  // peer whose clock runs slightly behind still finds the certificate valid.
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(cert), 0, -30, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert), 0, 262980L * 3600L, &now);
  // This pointer belongs to the certificate, so the entries land in it directly and nothing is
  // freed. The issuer is copied from this name below, so both entries must be added first.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test client"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign");
  AddExt(cert, NID_ext_key_usage, "clientAuth,serverAuth");
  AddExt(cert, NID_subject_alt_name, "DNS:localhost");
  if (X509_sign(cert, key, EVP_sha512()) == 0) Die("signing the client certificate");
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  Identity identity{BioText(certBio), BioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

std::string DerToPem(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string pem = BioText(bio);
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

std::optional<Handshake> Handshake::Parse(std::string_view line) {
  Handshake h;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    h.fields.emplace_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (h.fields.size() < 6) return std::nullopt;
  try {
    // std::stoi stops at the first character it cannot use, so the count of consumed characters
    // must equal the field's length: "6x" converts to 6 with used at 1, not 2, and is refused. An
    // empty or out-of-range number throws and ends in the catch.
    size_t used = 0;
    h.coreVersion = std::stoi(h.fields[0], &used);
    if (used != h.fields[0].size()) return std::nullopt;
    h.protocol_version = std::stoi(h.fields[1], &used);
    if (used != h.fields[1].size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  h.network = h.fields[2];
  h.address = h.fields[3];
  h.protocol = h.fields[4];
  h.certificate = h.fields[5];
  return h;
}

std::unique_ptr<PluginProcess> PluginProcess::Start(const PluginStartOptions& options,
                                                    std::string* error) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  ProcessSpec procSpec;
  procSpec.argv.push_back(options.binary.empty() ? ProviderBinaryPath() : options.binary);
  procSpec.argv.insert(procSpec.argv.end(), options.args.begin(), options.args.end());
  procSpec.env["TF_PLUGIN_MAGIC_COOKIE"] = options.cookie;
  procSpec.env["PLUGIN_PROTOCOL_VERSIONS"] = options.protocolVersions;
  procSpec.env["PLUGIN_MIN_PORT"] = options.minPort;
  procSpec.env["PLUGIN_MAX_PORT"] = options.maxPort;
  // nullopt removes the variable, so a value inherited from the test's own environment does not
  // reach the plugin; the certificate is set again below when autoMtls is on.
  procSpec.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
  procSpec.env["PLUGIN_MULTIPLEX_GRPC"] = std::nullopt;
  if (options.autoMtls) {
    p->clientIdentity_ = options.identity ? *options.identity : MakeClientIdentity();
    procSpec.env["PLUGIN_CLIENT_CERT"] = p->clientIdentity_.certificate_pem;
  }
  // Applied last, so a test's own entry replaces or removes anything set above, the certificate
  // included.
  for (const auto& [name, value] : options.env) procSpec.env[name] = value;

  p->process_ = Process::Start(procSpec, error);
  if (!p->process_) return nullptr;
  // The wait ends before the 10 seconds if both output streams close. On the failure returns
  // below, destroying p kills the child if it still runs.
  std::optional<std::string> line = p->process_->ReadStdoutLine(std::chrono::seconds(10));
  if (!line) {
    if (error) *error = "no handshake line; stderr: " + p->process_->Stderr();
    return nullptr;
  }
  std::optional<Handshake> handshake = Handshake::Parse(*line);
  if (!handshake) {
    if (error) *error = "unparsable handshake line: " + *line;
    return nullptr;
  }
  p->handshake_ = std::move(*handshake);
  return p;
}

std::shared_ptr<grpc::Channel> PluginProcess::Dial(const Identity* identity) const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  std::string target = handshake_.address;
  if (handshake_.certificate.empty()) {
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  grpc::SslCredentialsOptions tls;
  std::optional<std::string> der = tfplugin::base::DecodeBase64(handshake_.certificate);
  tls.pem_root_certs = der ? DerToPem(*der) : "";
  if (identity != nullptr) {
    tls.pem_cert_chain = identity->certificate_pem;
    tls.pem_private_key = identity->private_key_pem;
  }
  // The target is a host:port address, but the peer's certificate is to be checked against the
  // name localhost.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
}

// The cache is checked without a lock, so the first calls of the stub accessors must not race with
// each other.
std::shared_ptr<grpc::Channel> PluginProcess::channel() {
  if (!channel_) channel_ = Dial();
  return channel_;
}

tfplugin6::Provider::Stub& PluginProcess::provider() {
  if (!provider_) provider_ = tfplugin6::Provider::NewStub(channel());
  return *provider_;
}

::plugin::GRPCController::Stub& PluginProcess::controller() {
  if (!controller_) controller_ = ::plugin::GRPCController::NewStub(channel());
  return *controller_;
}

::plugin::GRPCStdio::Stub& PluginProcess::stdio() {
  if (!stdio_) stdio_ = ::plugin::GRPCStdio::NewStub(channel());
  return *stdio_;
}

grpc::Status PluginProcess::Shutdown(std::chrono::milliseconds timeout) {
  auto context = CallContext(timeout);
  ::plugin::Empty request, response;
  return controller().Shutdown(context.get(), request, &response);
}

// The deadline is a fixed point in time, counted from here and not from the start of the call. A
// ClientContext serves one call, so make a fresh one each time.
std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::milliseconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         int* servingStatus, std::chrono::milliseconds timeout) {
  // HealthCheckRequest{string service = 1}, encoded by hand: no generated health code here.
  std::string request = "\x0a";
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2), followed by the length: "abc" becomes 0a 03 61
  // 62 63. The length takes a single byte, so names must stay below 128 bytes.
  request += static_cast<char>(service.size());
  request += service;
  grpc::Slice slice(request);
  grpc::ByteBuffer requestBuffer(&slice, 1);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  auto context = CallContext(timeout);
  auto call =
      stub.PrepareUnaryCall(context.get(), "/grpc.health.v1.Health/Check", requestBuffer, &queue);
  call->StartCall();
  grpc::ByteBuffer responseBuffer;
  grpc::Status status;
  call->Finish(&responseBuffer, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // One operation was queued, so one Next collects it, at the latest when the deadline passes. The
  // queue must then be shut down and drained before it is destroyed.
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (!status.ok()) return status;
  std::vector<grpc::Slice> slices;
  responseBuffer.Dump(&slices);
  std::string response;
  // The reply may arrive in several slices; joined, SERVING reads 08 01, field 1 as a varint, and
  // yields 1.
  for (const grpc::Slice& s : slices) {
    response.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  // HealthCheckResponse{ServingStatus status = 1}: absent means UNKNOWN.
  *servingStatus = response.size() >= 2 && response[0] == '\x08' ? response[1] : 0;
  return status;
}

// Takes the JSON from between the prefix and the first quote followed by a newline; quotes inside
// the JSON do not end it, as no newline follows them. Output cut off before that newline gives
// nullopt.
std::optional<ReattachInfo> ParseReattachInstructions(std::string_view text) {
  static constexpr std::string_view kPrefix = "\tCommand Prompt:\tset \"TF_REATTACH_PROVIDERS=";
  size_t start = text.find(kPrefix);
  if (start == std::string_view::npos) return std::nullopt;
  start += kPrefix.size();
  size_t end = text.find("\"\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  ReattachInfo info;
  info.json = std::string(text.substr(start, end - start));
  nlohmann::json root = nlohmann::json::parse(info.json, nullptr, false);
  if (root.is_discarded() || !root.is_object() || root.empty()) return std::nullopt;
  info.keyCount = root.size();
  auto it = root.begin();
  info.provider_address = it.key();
  const nlohmann::json& server = it.value();
  // at() throws on a missing key and get() on a value that does not convert, so either makes the
  // whole result nullopt.
  try {
    info.protocol = server.at("Protocol").get<std::string>();
    info.protocol_version = server.at("ProtocolVersion").get<int>();
    info.pid = server.at("Pid").get<long>();
    info.test = server.at("Test").get<bool>();
    info.network = server.at("Addr").at("Network").get<std::string>();
    info.address = server.at("Addr").at("String").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return info;
}

}  // namespace twtest
