// A child-process runner for tests: starts a program with a controlled environment, captures
// its stdout and stderr, and waits for lines or for its exit without sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

// How to start a child.
struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
  // Applied on top of the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  bool inheritEnv = true;
  // Inherited variables whose names start with one of these are dropped (e.g. "TF_").
  std::vector<std::string> dropEnvPrefixes;
  std::string workDir;  // empty: the current directory
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // valid when signal == 0
  int signal = 0;  // non-zero when killed by a signal
  bool Exited(int expected) const { return signal == 0 && code == expected; }
  std::string Describe() const;
};

// A running child with stdin from /dev/null and stdout/stderr captured by a reader thread.
// Accessors are thread-safe. Destruction SIGKILLs a child still running and reaps it.
class Process {
 public:
  // Starts the child; nullptr and *error on failure.
  static std::unique_ptr<Process> Start(const ProcessSpec& procSpec, std::string* error);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next complete stdout line (without its line feed), waiting up to `timeout`; nullopt on
  // time-out or when stdout closed first. Each line is returned once.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  // Waits until stdout contains `text` (anywhere, including consumed lines) or closes.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until stderr contains `text` or closes.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // The exit status, waiting up to `timeout`; nullopt while still running.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Waits for the exit and for the end of both output streams.
  std::optional<ExitStatus> WaitAll(std::chrono::milliseconds timeout);
  // Sends a signal; false when the child is already reaped.
  bool Signal(int signal);

 private:
  Process() = default;
  void ReadLoop();
  void WaitLoop();

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread reader_;
  std::thread waiter_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  size_t lineCursor_ = 0;  // start of the first stdout line not yet returned
  bool outputClosed_ = false;
  std::optional<ExitStatus> exit_;
};

// What Run returns.
struct RunResult {
  ExitStatus status;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a child to completion (SIGKILL after `timeout`) and returns its status and output.
RunResult Run(const ProcessSpec& procSpec, std::chrono::milliseconds timeout);

}  // namespace twtest
