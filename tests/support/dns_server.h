// A DNS server for tests, on a loopback UDP port: answers A and AAAA questions from a table set by
// the test, and keeps every question it was asked, in order.
//
//   DnsServer dns;
//   ASSERT_TRUE(dns.Start());
//   dns.Set("api.example.test.", {.addresses = {"127.0.0.1", "::1"}});
//   ... resolv.conf "nameserver 127.0.0.1", ResolverConfig{.dns_port = dns.port()}
//
// A name not in the table is answered NXDOMAIN.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

class DnsServer {
 public:
  struct Record {
    int rcode = 0;                         // 0: an answer; 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED, ...
    std::vector<std::string> addresses{};  // IPv4 ones answer A, IPv6 ones AAAA
    std::string cname{};                   // rooted; the addresses are then the target's
    int ignore_first = 0;                  // questions left unanswered before answering
    bool never_answer = false;
    bool authoritative = true;
    bool recursion_available = true;
  };
  struct Question {
    std::string name;  // rooted, lower case
    int type = 0;      // 1 A, 28 AAAA
    bool operator==(const Question&) const = default;
  };

  DnsServer() = default;
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Binds `address` (an IPv4 or IPv6 literal) on `port` (0: any free one) and serves on a thread
  // of its own. False, with the reason in *error, when it cannot bind.
  bool Start(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
             std::string* error = nullptr);
  std::uint16_t port() const { return port_; }

  // Thread-safe, also while serving. `name` is rooted and matched without regard to case.
  void Set(const std::string& name, Record record);
  std::vector<Question> questions() const;
  // Until at least `count` questions came in, or `limit` passed (false then).
  bool WaitForQuestions(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void Serve();
  std::string Reply(const std::string& query);

  int fd_ = -1;
  int wake_ = -1;  // an eventfd that ends Serve
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards records_, questions_ and asked_
  mutable std::condition_variable asked_cv_;
  std::map<std::string, Record> records_;
  std::map<std::string, int> asked_;  // questions per name and type so far
  std::vector<Question> questions_;
};

}  // namespace twtest
