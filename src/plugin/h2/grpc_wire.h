// gRPC's wire format over HTTP/2, as pure functions on byte buffers: status codes, the 5-byte
// message prefix, the grpc-timeout header and grpc-message's percent-encoding. Nothing here
// touches a socket, so a fuzzer can drive every parser directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tfplugin::plugin::h2 {

// The canonical gRPC status codes, numbered as on the wire.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// What a call ends with: grpc-status and grpc-message, for the peer (base::Status is an error
// value that stays in the process).
struct GrpcStatus {
  StatusCode code = StatusCode::kOk;
  std::string message;

  static GrpcStatus Ok() { return {}; }
  bool ok() const { return code == StatusCode::kOk; }
};

// Length of the prefix before every message: a compressed flag and a big-endian length.
inline constexpr size_t kMessagePrefixBytes = 5;

// The prefix for an uncompressed message of `size` bytes.
std::string MessagePrefix(size_t size);

// Splits a stream's DATA payload into messages, whatever the chunking. A message longer than the
// limit is refused from its prefix, before its bytes arrive; a compressed message is refused as
// this server negotiates no compression. Not thread-safe.
class MessageReader {
 public:
  explicit MessageReader(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Consumes `bytes`. After the first error every later call returns it again; nothing more is
  // read. Completed messages are queued for Next().
  GrpcStatus Feed(std::string_view bytes);
  // Moves out the oldest completed message; false when none is waiting.
  bool Next(std::string* message);
  // True when no message is partly received, i.e. the stream may end here.
  bool AtBoundary() const { return prefix_fill_ == 0 && !in_message_; }
  // Bytes held in completed messages not yet taken by Next().
  size_t queued_bytes() const { return queued_bytes_; }

 private:
  size_t max_message_bytes_;
  GrpcStatus error_;
  unsigned char prefix_[kMessagePrefixBytes] = {};
  size_t prefix_fill_ = 0;
  bool in_message_ = false;
  size_t remaining_ = 0;  // bytes still missing from current_
  std::string current_;
  std::deque<std::string> complete_;
  size_t queued_bytes_ = 0;
};

// The duration a grpc-timeout value stands for ("1-8 digits" then one of H M S m u n); nullopt
// when malformed.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// grpc-message's encoding: every byte outside printable ASCII, and '%' itself, as %XX. The
// reverse is base::PercentDecode, which keeps a '%' not followed by two hex digits, as gRPC
// clients do.
std::string PercentEncode(std::string_view text);

}  // namespace tfplugin::plugin::h2
