/*
 * Answers DNS queries over UDP from a table, on one serving thread. Start binds the socket and
 * launches Serve, which passes each datagram to Reply and sends back what it returns, if anything.
 * Reply parses the question, logs it, looks up the record and builds the response by hand. The
 * table, the log and the counters are shared with the test's threads under mu_, so records can
 * change while the server runs. The destructor ends the thread through an eventfd.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace twtest {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// DNS numbers are big-endian: type 28 becomes the bytes 00 1c.
void Put16(std::string& out, int v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// A rooted name in wire form, uncompressed.
std::string WireName(const std::string& name) {
  // Each label is preceded by its length and a zero byte ends the name: "api.test." becomes 3
  // "api" 4 "test" 0. The root "." has no labels and yields just the zero.
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
    }
    start = dot + 1;
  }
  out += '\0';
  return out;
}

void PutRecord(std::string& out, const std::string& owner, int type, const std::string& data) {
  out += owner;
  Put16(out, type);
  Put16(out, 1);                        // IN
  // The explicit length matters, since a plain C string would end at the first zero byte.
  out += std::string("\0\0\0\x3c", 4);  // TTL 60
  Put16(out, static_cast<int>(data.size()));
  out += data;
}

}  // namespace

DnsServer::~DnsServer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Serve polls without a timeout, so this write is what lets the join return. The descriptors
    // are closed after it, when the thread no longer uses them.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool DnsServer::Start(const std::string& address, std::uint16_t port, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why + ": " + std::strerror(errno);
    return false;
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Both pointers view the same storage; whichever family parses the address fills it in and sets
  // the length for bind.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    errno = EINVAL;
    return fail("not an address: " + address);
  }
  fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind " + address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname");
  port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  // Must exist before the thread starts, as Serve polls it from its first round.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return fail("eventfd");
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DnsServer::Set(const std::string& name, Record record) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the whole record but leaves asked_ alone, so ignore_first counts from the first
  // question ever asked for the name and type, not from this call.
  records_[Lower(name)] = std::move(record);
}

std::vector<DnsServer::Question> DnsServer::questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

bool DnsServer::WaitForQuestions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return asked_cv_.wait_for(lock, limit, [&] { return questions_.size() >= count; });
}

void DnsServer::Serve() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake-up is checked before the socket, so pending queries do not delay the shutdown.
    if (fds[1].revents != 0) return;
    char buf[4096];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::string reply = Reply(std::string(buf, static_cast<std::size_t>(n)));
    if (!reply.empty()) {
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

// The answer to one query; empty to leave it unanswered.
std::string DnsServer::Reply(const std::string& query) {
  // The fixed header takes 12 bytes and the question starts right after it.
  if (query.size() < 12) return "";
  const auto* q = reinterpret_cast<const unsigned char*>(query.data());
  std::string name;
  std::size_t at = 12;
  while (at < query.size() && q[at] != 0) {
    const std::size_t label = q[at];
    // Labels hold at most 63 bytes; larger values include compression pointers, which are not
    // followed here. The second test keeps the label inside the datagram.
    if (label > 63 || at + 1 + label > query.size()) return "";
    name += query.substr(at + 1, label) + ".";
    at += 1 + label;
  }
  // Five bytes must remain: the name's closing zero, two of type and two of class.
  if (at + 5 > query.size()) return "";
  const int type = (q[at + 1] << 8) | q[at + 2];
  const std::size_t question_end = at + 5;
  name = Lower(name.empty() ? "." : name);

  Record record;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    questions_.push_back({name, type});
    // The count before this question, kept apart for A and AAAA. With ignore_first = 2, seen is 0
    // and 1 for the first two, which are dropped, and the third is answered.
    const int seen = asked_[name + "/" + std::to_string(type)]++;
    if (auto it = records_.find(name); it != records_.end()) {
      record = it->second;
      known = true;
      if (record.never_answer || seen < record.ignore_first) {
        asked_cv_.notify_all();
        return "";
      }
    }
    asked_cv_.notify_all();
  }
  if (!known) record.rcode = 3;

  std::string answers;
  int count = 0;
  if (record.rcode == 0) {
    // A compression pointer to offset 12, where the question begins. After a CNAME the owner
    // becomes its target, so the addresses belong to that name.
    std::string owner = "\xc0\x0c";  // the question's name
    if (!record.cname.empty()) {
      PutRecord(answers, owner, 5, WireName(record.cname));
      owner = WireName(record.cname);
      ++count;
    }
    for (const std::string& address : record.addresses) {
      unsigned char bytes[16];
      // An address of the other family is skipped, so a known name with only IPv4 addresses
      // answers AAAA with rcode 0 and no address records.
      if (type == 1 && ::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        PutRecord(answers, owner, 1, std::string(reinterpret_cast<char*>(bytes), 4));
        ++count;
      } else if (type == 28 && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        PutRecord(answers, owner, 28, std::string(reinterpret_cast<char*>(bytes), 16));
        ++count;
      }
    }
  }
  std::string out = query.substr(0, 2);  // the id
  // Keeps the query's opcode and its recursion-desired bit. A plain recursive query has 01 here,
  // and an authoritative answer to it gets 0x80 | 0x01 | 0x04 = 0x85.
  const int opcode_rd = q[2] & 0x79;
  out += static_cast<char>(0x80 | opcode_rd | (record.authoritative ? 0x04 : 0));
  // Recursion-available bit and rcode share this byte: 0x83 for an unknown name with the default
  // flags.
  out += static_cast<char>((record.recursion_available ? 0x80 : 0) | (record.rcode & 0x0f));
  Put16(out, 1);
  Put16(out, count);
  Put16(out, 0);
  Put16(out, 0);
  // Copied from the query rather than rebuilt from the lowered name, so the client sees its own
  // spelling. Extra records after the question are left out, matching the zero counts above.
  out += query.substr(12, question_end - 12);
  out += answers;
  return out;
}

}  // namespace twtest
