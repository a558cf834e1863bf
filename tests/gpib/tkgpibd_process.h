// Starts the real driver daemon on a socket in a fresh temporary directory and waits
// until it says it listens; stops it (SIGTERM) when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qvl::gpib::testing {

inline std::string buildDir() {
  const char *b = std::getenv("QVL_BUILD_DIR");
  return b ? b : "build";
}

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvl-gpib-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

class TkgpibdProcess {
public:
  explicit TkgpibdProcess(std::vector<std::string> extra = {}, std::string socket = "")
      : socket_(socket.empty() ? dir_.path() + "/tkgpib.sock" : socket) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return;
    std::vector<std::string> args = {buildDir() + "/bin/tkgpibd", "--socket", socket_, "--ready-fd", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The daemon writes "ready" once it listens, or the pipe ends when it exits.
    pollfd p{ready[0], POLLIN, 0};
    char buf[16] = {};
    if (pid_ > 0 && ::poll(&p, 1, 60000) == 1)
      ready_ = ::read(ready[0], buf, sizeof buf) > 0 && std::string(buf).rfind("ready", 0) == 0;
    ::close(ready[0]);
  }
  ~TkgpibdProcess() { stop(); }
  TkgpibdProcess(const TkgpibdProcess &) = delete;
  TkgpibdProcess &operator=(const TkgpibdProcess &) = delete;

  bool ready() const { return ready_; }
  const std::string &socket() const { return socket_; }
  const std::string &dir() const { return dir_.path(); }

  // SIGTERM and the exit status (-1 when it was not running).
  int stop() {
    if (pid_ <= 0)
      return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits for the daemon to end by itself; its exit status.
  int wait() {
    if (pid_ <= 0)
      return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

} // namespace qvl::gpib::testing
