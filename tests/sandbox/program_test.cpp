// The tidewarden-sandbox program as a user starts it: options, the announced URLs, the seed file,
// the key, the control switch and a clean stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program; passing it to posix_spawn gives
// the child the environment of the test run.
extern char** environ;

namespace {

using nlohmann::json;

// Without TW_BINARY_DIR the path is relative to the working directory:
// "./sandbox/tidewarden-sandbox".
std::string ProgramPath() {
  const char* dir = std::getenv("TW_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/sandbox/tidewarden-sandbox";
}

// A running tidewarden-sandbox with its standard output and error on pipes.
class Program {
 public:
  // Starts the child at once. When a pipe or the spawn fails, pid_ ends as -1, so started() is how
  // a test learns of the failure.
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before the program starts: its descriptors 1 and 2 become
    // the write ends, and the read ends, which belong to the test, are closed there.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::string path = ProgramPath();
    std::vector<char*> argv{path.data()};
    // posix_spawn wants mutable char pointers, so the arguments are copied. The copy must stay
    // unchanged and alive until the spawn returns, because argv points into its strings.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The value of pid_ is unspecified after a failed spawn, so it is set back to -1 for started()
    // and the destructor.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends. While it held one, the pipe would never report end of
    // file, so Wait would run into its limit and Stderr would block.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // A child that Wait has not reaped, for example after a failed assertion, is killed and reaped
  // here, so no test leaves a process behind.
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }

  // One line of standard output, waiting at most `limit` in all; "" at end of output or time-out.
  std::string ReadLine(std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The deadline is fixed once and the remaining time worked out anew in each round, so output
    // arriving in small pieces cannot stretch the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // One read may bring several lines. The first is cut off and the rest stays in buffered_, so
      // the next call can answer without touching the pipe.
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Everything the program wrote to standard error (call after it ended).
  std::string Stderr() {
    // Reads until end of file, which comes when the last write end is closed; hence the child has
    // to be gone first.
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  // Waits for the end of the process; its exit status, or -1 on a signal or after `limit`.
  // The end shows as the end of its standard output, so no polling of the process is needed.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The limit covers the wait for the end of output; the waitpid after the loop has no limit of
    // its own.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      // Output read while waiting is kept, so ReadLine can still return it afterwards. Draining
      // also keeps the child from blocking on a full pipe.
      buffered_.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // From here on the system may give the process id to another process, so the destructor must
    // not signal it.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string buffered_;
};

struct Announced {
  std::string base, api, token;
};

// The whole line has to match, with no text before or after. On a mismatch *a keeps its old
// content.
bool ParseFirstLine(const std::string& line, Announced* a) {
  static const std::regex kLine(
      R"(tidewarden-sandbox listening on (\S+) api_url=(\S+) token_url=(\S+))");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return false;
  *a = {m[1], m[2], m[3]};
  return true;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves dir_ empty, which TearDown checks before it removes anything.
    if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " not built";
    // The process id and test name keep the directories of tests running side by side apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-sandbox-prog-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed to the program.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  std::filesystem::path dir_;
};

TEST_F(ProgramTest, AnnouncesItsUrlsServesAndStopsOnSigterm) {
  std::string seed =
      Write("seed.json", R"({"zones":[{"id":"z-1","name":"xx01-1","status":"active"}],
      "organizations":[{"id":"o-1","name":"Only","status":"active","role":"owner"}]})");
  // Port 0 lets the system pick a free port, so the address has to be read from the announced
  // line. The key is given in both spellings, "--api-key k1" and "--api-key=k2", and both must
  // count.
  Program p({"--port", "0", "--seed", seed, "--api-key", "k1", "--api-key=k2", "--jwt-lifetime",
             "42", "--control"});
  ASSERT_TRUE(p.started());
  Announced a;
  std::string line = p.ReadLine();
  ASSERT_TRUE(ParseFirstLine(line, &a)) << line << p.Stderr();
  // rfind with start position 0 can match only at the front, which makes this a prefix test.
  EXPECT_EQ(a.base.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(a.api, a.base + "/api/v1");
  EXPECT_EQ(a.token, a.base + "/application/o/token/");

  httplib::Client c(a.base);
  c.set_url_encode(false);
  for (const char* key : {"k1", "k2"}) {
    auto r = c.Post("/application/o/token/",
                    std::string("client_id=zckoqntjdm-bex&client_secret=") + key +
                        "&grant_type=client_credentials&scope=profile+tidewarden_api",
                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << key;
    json grant = json::parse(r->body);
    EXPECT_EQ(grant["expires_in"], 42);
    // One fetch with a granted token is enough to show that the token is accepted and that the
    // zones come from the seed file.
    if (std::string(key) == "k2") {
      auto zones = c.Get("/api/v1/zones",
                         {{"Authorization", "Bearer " + grant["access_token"].get<std::string>()}});
      ASSERT_TRUE(zones);
      EXPECT_EQ(json::parse(zones->body)["zones"][0]["name"], "xx01-1");
    }
  }
  auto refused = c.Post("/application/o/token/",
                        "client_id=zckoqntjdm-bex&client_secret=sandbox-key"
                        "&grant_type=client_credentials&scope=profile+tidewarden_api",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << "the default key is off once keys are given";
  // Answers 200 because of --control; the test without that option expects 404 for the same path.
  auto state = c.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);

  p.Signal(SIGTERM);
  // Status 0 means the program handled the signal and ended by itself; death by the signal would
  // give -1.
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(ProgramTest, DefaultsToTheSandboxKeyAndStopsOnSigint) {
  Program p({});
  Announced a;
  std::string line = p.ReadLine();
  ASSERT_TRUE(ParseFirstLine(line, &a)) << line;
  // The second output line names the default key. It may already sit in buffered_ from the first
  // read.
  EXPECT_NE(p.ReadLine().find("sandbox-key"), std::string::npos);
  httplib::Client c(a.base);
  auto r = c.Post("/application/o/token/",
                  "client_id=zckoqntjdm-bex&client_secret=sandbox-key"
                  "&grant_type=client_credentials&scope=profile+tidewarden_api",
                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["expires_in"], 300);
  auto control = c.Get("/_sandbox/state");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->status, 404);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

// Expects status 2 for faults in the options themselves and 1 where well-formed options fail in
// use: a seed that cannot be read or accepted, or an address that cannot be bound.
TEST_F(ProgramTest, RefusesBadOptionsAndSeeds) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Valid JSON whose zone lacks an id, so the refusal comes from the seed check, not the JSON
  // parser.
  std::string bad_seed = Write("bad.json", R"({"zones":[{"name":"no id"}]})");
  // Values lie just outside what is possible where that matters: 70000 is above the highest port,
  // 65535, and 256 is above the highest IPv4 octet, 255.
  std::vector<Case> cases = {
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"--port"}, 2, "--port needs a value"},
      {{"--port", "70000"}, 2, "bad --port"},
      {{"--jwt-lifetime", "-1"}, 2, "bad --jwt-lifetime"},
      {{"--tls-cert", "c.pem"}, 2, "go together"},
      {{"--api-key", ""}, 2, "must not be empty"},
      {{"--seed", (dir_ / "missing.json").string()}, 1, "cannot read seed file"},
      {{"--seed", bad_seed}, 1, "zones[0].id is required"},
      {{"--listen", "256.1.1.1"}, 1, "cannot listen"},
  };
  for (const Case& c : cases) {
    Program p(c.args);
    ASSERT_TRUE(p.started());
    // Wait comes before Stderr, which would otherwise block on a program still running.
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << c.args[0];
  }
}

}  // namespace
