// What the kit's tests share: a child-process runner with its own environment and working
// directory, throwaway directories, file helpers, and a Terraform runner that works offline in a
// private HOME. Header-only: the kit's tests are the only users.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kit {

namespace fs = std::filesystem;

inline constexpr char kTerraform[] = "/usr/local/bin/terraform";

inline bool TerraformAvailable() { return access(kTerraform, X_OK) == 0; }

// A directory under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-kit-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline fs::path SourceDir() { return std::getenv("TW_SOURCE_DIR") ? std::getenv("TW_SOURCE_DIR") : ""; }
inline fs::path BinaryDir() { return std::getenv("TW_BINARY_DIR") ? std::getenv("TW_BINARY_DIR") : ""; }
inline fs::path ProviderBinary() { return BinaryDir() / "src" / "terraform-provider-tidewarden"; }

struct RunResult {
  int exit_code = -1;  // -1: could not start or killed by a signal
  std::string out;
  std::string err;
  std::string both() const { return out + err; }
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (searched on PATH) in `cwd` with the test's environment plus `env`, and collects
// its output. No standard input.
inline RunResult Run(const std::vector<std::string>& argv, const fs::path& cwd,
                     const EnvChanges& env = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "cannot start " + argv[0];
    return result;
  }

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Terraform in one working directory, with a private HOME (so no CLI configuration, plugin
// directory or credentials of the machine's user take part) and no checkpoint calls.
class Terraform {
 public:
  Terraform(fs::path dir, fs::path home) : dir_(std::move(dir)), home_(std::move(home)) {
    env_["HOME"] = home_.string();
    env_["CHECKPOINT_DISABLE"] = "1";
    env_["TF_IN_AUTOMATION"] = "1";
    env_["TF_INPUT"] = "0";
    for (const char* name : {"TF_CLI_CONFIG_FILE", "TERRAFORM_CONFIG", "TF_PLUGIN_CACHE_DIR",
                             "TF_LOG", "TF_LOG_PATH", "TF_DATA_DIR", "TF_WORKSPACE"}) {
      env_[name] = std::nullopt;
    }
  }

  void SetEnv(const std::string& name, std::optional<std::string> value) {
    env_[name] = std::move(value);
  }

  // A CLI configuration file (written under HOME) that Terraform is pointed at.
  void UseCliConfig(const std::string& text) {
    fs::path file = home_ / "terraform-cli.tfrc";
    WriteFile(file, text);
    env_["TF_CLI_CONFIG_FILE"] = file.string();
  }

  // Makes Terraform run the freshly built provider without `terraform init`.
  void UseDevOverride(const std::string& address, const fs::path& binary_dir) {
    UseCliConfig("provider_installation {\n  dev_overrides {\n    \"" + address + "\" = \"" +
                 binary_dir.string() + "\"\n  }\n  direct {}\n}\n");
  }

  // Any attempt to reach a network service fails at once: proves a command works offline.
  void Offline() {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
      env_[name] = "http://127.0.0.1:9";
    }
    env_["NO_PROXY"] = "127.0.0.1,localhost";
    env_["no_proxy"] = "127.0.0.1,localhost";
  }

  RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), kTerraform);
    return kit::Run(args, dir_, env_);
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path home_;
  EnvChanges env_;
};

// The texts with which Terraform reports answers of ours that break its rules: never acceptable.
inline bool ShowsProviderFault(const std::string& output) {
  return output.find("Provider produced inconsistent") != std::string::npos ||
         output.find("Provider produced invalid") != std::string::npos ||
         output.find("Plugin did not respond") != std::string::npos ||
         output.find("panic") != std::string::npos;
}

}  // namespace kit
