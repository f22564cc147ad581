// The real Terraform CLI while a stranger on the same machine floods the provider's loopback
// port with connections: Terraform's own connection, made right after the handshake line, gets
// through, and plan and apply finish as they would without the flood; and another user who
// speaks TLS to the port by the hundred keeps no plan out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/scenario.h"
#include "h2/h2_test_util.h"

namespace twe2e {
namespace {

using namespace std::chrono_literals;

// `pid` and every process below it. A child is listed under the thread that started it, and
// Go starts processes from any of its threads.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(out[i]) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* task = ::readdir(dir)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + task->d_name + "/children");
      for (pid_t child; children >> child;) out.push_back(child);
    }
    ::closedir(dir);
  }
  return out;
}

// A loopback port that one of `root`'s descendants listens on (a provider Terraform started),
// or 0: the flood's target, found as a stranger would find the predictable one.
int ProviderPort(pid_t root) {
  std::set<std::string> sockets;
  for (pid_t pid : Descendants(root)) {
    if (pid == root) continue;  // Terraform's own sockets are many, and none is the target
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* entry = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) sockets.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(fds);
  }
  if (sockets.empty()) return 0;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || local.rfind("0100007F:", 0) != 0 || sockets.count(inode) == 0) continue;
    return std::stoi(local.substr(9), nullptr, 16);
  }
  return 0;
}

// Floods whichever provider Terraform has started until Terraform exits; as another user when
// `as` is given.
std::function<void(World&, twtest::Process&)> Flood(
    h2test::ConnectFlood::Kind kind, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
  return [kind, as](World&, twtest::Process& terraform) {
    const pid_t root = terraform.pid();
    h2test::ConnectFlood flood([root] { return ProviderPort(root); }, kind, as);
    while (!terraform.Wait(100ms)) {
    }
    std::printf("flood: %zu connects, %zu closed by the provider\n", flood.connects(),
                flood.closed_by_target());
    EXPECT_GT(flood.connects(), 0u) << "the flood never found a provider to flood";
  };
}

// A plan of one new project asks the API nothing, and on a fast machine its providers come and
// go before the flood has read /proc even once; a data source whose answer the sandbox holds
// back keeps each provider listening long enough to be found.
const std::string kSlowReadProject = std::string(kProject) + R"(
data "tidewarden_zones" "z" {}
)";

void SlowZones(World& w) {
  w.api().AddFault("GET", sandbox::Emulator::LiteralPath("/api/v1/zones"),
                   sandbox::Fault::Delay(2s));
}

std::vector<Scenario> FloodScenarios() {
  return {
      {"plan_and_apply_under_a_connect_flood",
       {
           {.what = "plan while silent connections flood the provider's port",
            .before = SlowZones,
            .config = kSlowReadProject,
            .command = {"plan"},
            .during = Flood(h2test::ConnectFlood::Kind::kSilent),
            .says = {"Plan: 1 to add, 0 to change, 0 to destroy."}},
           {.what = "apply while connections that close at once flood it",
            .command = {"apply", "-auto-approve"},
            .during = Flood(h2test::ConnectFlood::Kind::kCloseAtOnce),
            .says = {"Apply complete! Resources: 1 added, 0 changed, 0 destroyed."},
            .check = [](World& w) { EXPECT_TRUE(w.Values("tidewarden_project.p").is_object()); }},
       }},
  };
}

// Another user who speaks TLS to the provider's port: it is turned away before the provider reads
// a byte, so it holds no handshake place and costs no key exchange, and every plan of a few in a
// row gets through.
std::vector<Scenario> StrangerFloodScenarios() {
  const std::optional<std::pair<uid_t, gid_t>> nobody = h2test::NobodyIfRoot();
  auto plans = [&](h2test::ConnectFlood::Kind kind, const char* what) {
    std::vector<Step> steps;
    for (int i = 1; i <= 3; ++i) {
      steps.push_back({.what = "plan " + std::to_string(i) + " while " + what,
                       .before = i == 1 ? SlowZones : std::function<void(World&)>(),
                       .config = i == 1 ? kSlowReadProject : "",
                       .command = {"plan"},
                       .during = Flood(kind, nobody),
                       .says = {"Plan: 1 to add, 0 to change, 0 to destroy."}});
    }
    return steps;
  };
  return {
      {"plans_under_another_users_stalled_hellos",
       plans(h2test::ConnectFlood::Kind::kStalledHello,
             "user nobody holds connections that sent part of a ClientHello")},
      {"plans_under_another_users_handshake_churn",
       plans(h2test::ConnectFlood::Kind::kHelloChurn,
             "user nobody sends whole ClientHellos and hangs up at the answer")},
  };
}

class FloodScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(FloodScenarioTest, Run) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Flood, FloodScenarioTest, testing::ValuesIn(FloodScenarios()),
                         ScenarioName());

class StrangerFloodScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(StrangerFloodScenarioTest, Run) {
  if (!h2test::NobodyIfRoot()) GTEST_SKIP() << "only root can flood as user nobody";
  RunScenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Flood, StrangerFloodScenarioTest,
                         testing::ValuesIn(StrangerFloodScenarios()), ScenarioName());

}  // namespace
}  // namespace twe2e
