#include "plugin/h2/grpc_wire.h"

#include <algorithm>

namespace tfplugin::plugin::h2 {

std::string MessagePrefix(size_t size) {
  std::string prefix(kMessagePrefixBytes, '\0');
  prefix[1] = static_cast<char>((size >> 24) & 0xff);
  prefix[2] = static_cast<char>((size >> 16) & 0xff);
  prefix[3] = static_cast<char>((size >> 8) & 0xff);
  prefix[4] = static_cast<char>(size & 0xff);
  return prefix;
}

GrpcStatus MessageReader::Feed(std::string_view bytes) {
  if (!error_.ok()) return error_;
  while (!bytes.empty()) {
    if (!in_message_) {
      // Five bytes at most, taken one by one within the array's own bound.
      while (prefix_fill_ < kMessagePrefixBytes && !bytes.empty()) {
        prefix_[prefix_fill_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
      }
      if (prefix_fill_ < kMessagePrefixBytes) break;
      prefix_fill_ = 0;
      if (prefix_[0] == 1) {
        error_ = {StatusCode::kUnimplemented,
                  "compressed messages are not supported (grpc-encoding identity only)"};
        return error_;
      }
      if (prefix_[0] != 0) {
        error_ = {StatusCode::kInternal, "invalid message flag " + std::to_string(prefix_[0])};
        return error_;
      }
      size_t length = (size_t{prefix_[1]} << 24) | (size_t{prefix_[2]} << 16) |
                      (size_t{prefix_[3]} << 8) | size_t{prefix_[4]};
      if (length > max_message_bytes_) {
        error_ = {StatusCode::kResourceExhausted, "received message larger than max (" +
                                                      std::to_string(length) + " vs. " +
                                                      std::to_string(max_message_bytes_) + ")"};
        return error_;
      }
      in_message_ = true;
      remaining_ = length;
      current_.clear();
      // One allocation for the usual sizes; beyond that the buffer grows as bytes arrive, so
      // that a prefix alone cannot reserve the maximum.
      current_.reserve(std::min<size_t>(length, 16 * 1024 * 1024));
    }
    size_t take = std::min(remaining_, bytes.size());
    current_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) {
      in_message_ = false;
      queued_bytes_ += current_.size();
      complete_.push_back(std::move(current_));
      current_ = std::string();
    }
  }
  return error_;
}

bool MessageReader::Next(std::string* message) {
  if (complete_.empty()) return false;
  *message = std::move(complete_.front());
  complete_.pop_front();
  queued_bytes_ -= message->size();
  return true;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using std::chrono::nanoseconds;
  // Eight digits of hours overflow nanoseconds in int64; cap at a century, far past any call.
  constexpr int64_t kCapHours = 100LL * 365 * 24;
  switch (value.back()) {
    case 'H':
      return std::chrono::hours(std::min(amount, kCapHours));
    case 'M':
      return std::chrono::minutes(std::min(amount, kCapHours * 60));
    case 'S':
      return std::chrono::seconds(amount);
    case 'm':
      return std::chrono::milliseconds(amount);
    case 'u':
      return std::chrono::microseconds(amount);
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace tfplugin::plugin::h2
