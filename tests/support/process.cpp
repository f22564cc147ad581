/*
 * Runs a child process and gathers its output and exit status in the background. Start spawns the
 * child and two threads: ReadLoop appends what arrives on the pipes to the captured strings,
 * WaitLoop records how the child ended. Both publish under mu_ and notify changed_, on which the
 * waiting calls sleep with a timeout. The destructor kills a child that still runs and joins both
 * threads before it closes the descriptors. Run wraps all this for a command that should simply
 * finish.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace twtest {

std::string ExitStatus::Describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit code " + std::to_string(code);
}

namespace {

// Inherited variables come first, minus those whose name starts with a dropped prefix.
// procSpec.env is applied afterwards, so it can set a variable that a prefix removed, and a
// nullopt value erases one.
std::vector<std::string> BuildEnvironment(const ProcessSpec& procSpec) {
  std::map<std::string, std::string> vars;
  if (procSpec.inheritEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      bool dropped = false;
      for (const std::string& prefix : procSpec.dropEnvPrefixes) {
        if (name.rfind(prefix, 0) == 0) dropped = true;
      }
      if (!dropped) vars[name] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : procSpec.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const ProcessSpec& procSpec, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<Process> {
    if (error) *error = what;
    return nullptr;
  };
  if (procSpec.argv.empty()) return fail("no program given");
  // out and err bring the child's output here; wake lets the destructor interrupt ReadLoop.
  // Close-on-exec leaves the child only its duplicated stdout and stderr, and the parent drops its
  // own write ends after the spawn, since one left open would keep end of file from arriving.
  int out[2], err[2], wake[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::strerror(errno));
  }
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return fail(std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!procSpec.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, procSpec.workDir.c_str());
  }
  // The child starts with default signal handling and nothing blocked, whatever the test did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = procSpec.argv;
  std::vector<std::string> env = BuildEnvironment(procSpec);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH, and the file actions run before the exec, so a relative
  // program path is resolved from workDir when one is set. Errors come back in rc, not errno.
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    for (int fd : {out[0], err[0], wake[0], wake[1]}) ::close(fd);
    return fail("cannot start " + args[0] + ": " + std::strerror(rc));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdoutFd_ = out[0];
  p->stderrFd_ = err[0];
  p->wake_read_ = wake[0];
  p->wake_write_ = wake[1];
  // The threads start once the fields they read are set. The raw pointer stays valid because the
  // destructor joins both.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  p->waiter_ = std::thread([raw = p.get()] { raw->WaitLoop(); });
  return p;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !exit_.has_value();
  }
  if (running) ::kill(pid_, SIGKILL);
  waiter_.join();
  // A grandchild may still hold the output pipes; give the streams a moment, then stop reading.
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return outputClosed_; });
  }
  char stop = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &stop, 1);
  reader_.join();
  for (int fd : {stdoutFd_, stderrFd_, wake_read_, wake_write_}) ::close(fd);
}

// One poll watches both streams, so a child that fills one pipe is not stuck while the other is
// being read. A finished stream is passed as -1, which poll ignores.
void Process::ReadLoop() {
  char buffer[16 * 1024];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? stdoutFd_ : -1, POLLIN, 0},
                     {err_open ? stderrFd_ : -1, POLLIN, 0},
                     {wake_read_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // After a hang-up, read still hands out what is left in the pipe; only 0 or an error marks
      // the stream as finished.
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  outputClosed_ = true;
  changed_.notify_all();
}

void Process::WaitLoop() {
  // Wait without reaping first, so that Signal never targets a pid the system reused.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The child has ended by now, so waitpid returns at once and the lock is held briefly. Reaping
  // and setting exit_ under one lock means Signal sees either an unreaped child or a recorded
  // exit.
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus result;
  if (r == pid_ && WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (r == pid_ && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  exit_ = result;
  changed_.notify_all();
}

// Lines come without their newline, and lineCursor_ moves past each. With "a\nbc" captured, the
// first call returns "a" and sets the cursor to 2; the next waits for a newline after "bc" and
// gives nullopt if none comes, leaving the cursor in place.
std::optional<std::string> Process::ReadStdoutLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] {
    return stdout_.find('\n', lineCursor_) != std::string::npos || outputClosed_;
  });
  size_t end = stdout_.find('\n', lineCursor_);
  if (end == std::string::npos) return std::nullopt;
  std::string line = stdout_.substr(lineCursor_, end - lineCursor_);
  lineCursor_ = end + 1;
  return line;
}

// Searches everything captured so far, including lines ReadStdoutLine already returned. Closed
// output ends the wait early.
bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout,
                    [&] { return stdout_.find(text) != std::string::npos || outputClosed_; });
  return stdout_.find(text) != std::string::npos;
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout,
                    [&] { return stderr_.find(text) != std::string::npos || outputClosed_; });
  return stderr_.find(text) != std::string::npos;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
  return exit_;
}

// A child that exited while a grandchild keeps a pipe open still gives nullopt here, though Wait
// would report its status.
std::optional<ExitStatus> Process::WaitAll(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return exit_.has_value() && outputClosed_; });
  if (!outputClosed_) return std::nullopt;
  return exit_;
}

bool Process::Signal(int signal) {
  // Holding mu_ keeps WaitLoop from reaping the child between the check and the kill.
  std::lock_guard lock(mu_);
  if (exit_.has_value()) return false;
  return ::kill(pid_, signal) == 0;
}

RunResult Run(const ProcessSpec& procSpec, std::chrono::milliseconds timeout) {
  RunResult result;
  std::string error;
  std::unique_ptr<Process> p = Process::Start(procSpec, &error);
  if (!p) {
    result.err = error;
    return result;
  }
  std::optional<ExitStatus> status = p->WaitAll(timeout);
  // On a timeout the child is killed and gets up to 10 more seconds to be reaped and its output
  // read to the end; if that fails too, status keeps its default and out and err hold what was
  // captured.
  if (!status) {
    result.timedOut = true;
    p->Signal(SIGKILL);
    status = p->WaitAll(std::chrono::seconds(10));
  }
  if (status) result.status = *status;
  result.out = p->Stdout();
  result.err = p->Stderr();
  return result;
}

}  // namespace twtest
