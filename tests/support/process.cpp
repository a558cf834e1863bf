/*
 * Starts and reaps child processes with posix_spawn, never through a shell, and provides the
 * scratch directories, build paths and /proc checks the fixtures rely on. Each descriptor the
 * parent opens is close-on-exec, so a child holds only what spawn's dup2 actions give it: standard
 * output, standard error and an optional ready pipe. Process keeps the pid and wait status so that
 * stop, wait and running reap only once. run drives a program to completion through files in a
 * ScratchDir, and RouterFixture and ask reach qvlroute through its socket.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvl/qvlroute.h"

extern char **environ;

namespace qvl::test {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvltest.XXXXXX").string();
  char *made = ::mkdtemp(tmpl.data());
  // If mkdtemp fails, path_ holds the template with its X's unfilled.
  path_ = made ? made : tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string &name, const std::string &text) const {
  std::ofstream(file(name), std::ios::binary) << text;
}

std::string ScratchDir::read(const std::string &name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string buildPath(const std::string &relative) {
  const char *dir = std::getenv("QVL_BUILD_DIR");
  if (dir != nullptr)
    return std::string(dir) + "/" + relative;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  // A test binary at build/tests/x gives build/bin/qvlsim for "bin/qvlsim". When /proc/self/exe
  // cannot be resolved, the result is relative to the working directory.
  return (ec ? std::string("build") : self.parent_path().parent_path().string()) + "/" + relative;
}

namespace {

std::vector<std::string> environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    bool overridden = false;
    for (const std::string &x : extra)
      overridden = overridden || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
    if (!overridden)
      env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `ready` is a descriptor of ours the child gets as readyFd.
pid_t spawn(const std::vector<std::string> &argv, int in, int out, int err, const std::vector<std::string> &extra,
            int ready = -1, int readyFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0)
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  // This is added after the stdout dup2, so with readyFd 1 the pipe replaces any output file as
  // standard output.
  if (ready >= 0 && readyFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, ready, readyFd);
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = environment(extra);
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a path to the
  // program; a failed start gives pid -1.
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int openOut(const std::string &path) {
  // -1 means no redirection: spawn then adds no dup2, and the child inherits the parent's
  // descriptor.
  return path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}


} // namespace

Process::Process(std::vector<std::string> argv, const std::string &stdoutPath, const std::string &stderrPath,
                 const std::vector<std::string> &extraEnv)
    : Process(std::move(argv), Launch{stdoutPath, stderrPath, extraEnv, -1}) {}

Process::Process(std::vector<std::string> argv, const Launch &launch) {
  int out = openOut(launch.stdoutPath);
  int err = openOut(launch.stderrPath);
  int pipe[2] = {-1, -1}, ready = -1;
  // If the write end already had the number readyFd, dup2 onto itself would leave close-on-exec
  // set, and the child would lose the descriptor at exec.
  if (launch.readyFd >= 0 && ::pipe2(pipe, O_CLOEXEC) == 0) {
    // Moved above the descriptors a child is given, so that the dup2 always copies.
    ready = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, 10);
    ::close(pipe[1]);
    ready_ = pipe[0];
  }
  pid_ = spawn(argv, -1, out, err, launch.env, ready, launch.readyFd);
  // Closing the parent's copy of the write end leaves the child as the only writer, so readyLine()
  // sees end-of-file when the child closes it or exits.
  for (int fd : {out, err, ready})
    if (fd >= 0)
      ::close(fd);
}

Process::~Process() {
  if (ready_ >= 0)
    ::close(ready_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

std::string Process::readyLine() {
  std::string line;
  char ch;
  // Reads one byte at a time, so nothing after the first newline is consumed. A read of 0 (child
  // closed or ended) or any error other than EINTR ends the line early.
  while (ready_ >= 0 && pid_ > 0 && line.find('\n') == std::string::npos) {
    ssize_t n = ::read(ready_, &ch, 1);
    if (n == 1)
      line += ch;
    else if (n == 0 || errno != EINTR)
      break;
  }
  if (ready_ >= 0)
    ::close(ready_);
  // Set to -1 so that a second call returns an empty string and the destructor does not close the
  // descriptor again.
  ready_ = -1;
  return line;
}

int Process::stop(int signal) {
  if (pid_ > 0 && !reaped_)
    ::kill(pid_, signal);
  return wait();
}

int Process::wait() {
  if (pid_ > 0 && !reaped_) {
    // Retries only on EINTR. status_ is kept, so later calls return the same status without
    // waiting again.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

bool Process::running() {
  if (pid_ <= 0 || reaped_)
    return false;
  // With WNOHANG, waitpid returns 0 while the child runs. Once it returns the pid, the status is
  // stored and wait() no longer blocks.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

std::string processStat(pid_t pid) {
  std::string text;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) { // ESRCH: it was reaped meanwhile
      text.clear();
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool processEnded(pid_t pid) {
  std::string text = processStat(pid);
  size_t close = text.rfind(')');
  // The state letter follows the last ')', because the command name in parentheses may itself
  // contain ')': "12 (a) b) Z ..." counts as ended. Text without ')' means the process is gone,
  // which also counts as ended.
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

int run(const std::vector<std::string> &argv, const std::string &input, std::string &out, std::string &err,
        const std::vector<std::string> &extraEnv) {
  ScratchDir dir;
  dir.write("in", input);
  // Input comes from a file rather than a pipe, so the parent never blocks writing while the child
  // runs; out and err are read only after it exits.
  int in = ::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
  int o = openOut(dir.file("out"));
  int e = openOut(dir.file("err"));
  pid_t pid = spawn(argv, in, o, e, extraEnv);
  ::close(in);
  ::close(o);
  ::close(e);
  int status = 0;
  if (pid > 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  out = dir.read("out");
  err = dir.read("err");
  // A program that was never started, or was killed by a signal, gives -1.
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitForSocket(const std::string &path) {
  // 1000 attempts 10 ms apart allow roughly ten seconds before giving up.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most size-1 bytes are copied, so sun_path stays terminated even for a
    // path that is too long.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok)
      return true;
    ::poll(nullptr, 0, 10);
  }
  return false;
}

RouterFixture::RouterFixture(const std::string &iniText, const std::vector<std::string> &extraArgs) {
  dir_.write("QVL.INI", iniText);
  socket_ = dir_.file("r.sock");
  // argv_ is kept so that restart() runs the same command, extra arguments included.
  argv_ = {buildPath("bin/qvlroute"), "--config", dir_.file("QVL.INI"), "--socket", socket_};
  argv_.insert(argv_.end(), extraArgs.begin(), extraArgs.end());
  start();
  ::setenv("QVL_ROUTER", socket_.c_str(), 1);
}

RouterFixture::~RouterFixture() { stop(); }

bool RouterFixture::start() {
  // Replacing router_ destroys the previous Process, which kills and reaps it if it is still
  // running. The output files are truncated, so router.log starts empty.
  router_ = std::make_unique<Process>(argv_, dir_.file("router.out"), dir_.file("router.log"));
  listening_ = waitForSocket(socket_);
  return listening_;
}

bool RouterFixture::restart() {
  stop();
  return start();
}

int RouterFixture::stop(int signal) { return router_->stop(signal); }

std::vector<pid_t> RouterFixture::devices() const {
  std::string self = std::to_string(router_->pid());
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  std::vector<pid_t> all;
  for (pid_t p; children >> p;)
    all.push_back(p);
  return all;
}

pid_t RouterFixture::firstDevice() const {
  std::vector<pid_t> all = devices();
  return all.empty() ? 0 : all.front();
}

std::string ask(const std::string &socket, int device, const std::string &line, int timeoutMs) {
  ::setenv("QVL_ROUTER", socket.c_str(), 1);
  uint16_t handle = 0;
  // Each call opens its own interface and closes it before returning. Each later step runs only
  // while rc is 0, so the first failing code is the one reported.
  if (int16_t rc = OpenQVLInterface(&handle); rc != 0)
    return "<code " + std::to_string(rc) + ">";
  std::string result;
  int16_t rc = SendQVLCommand(handle, static_cast<int16_t>(device), line.c_str(), 1);
  if (rc == 0)
    rc = WaitQVLReply(handle, timeoutMs);
  char reply[QVL_ROUTE_MAX_TEXT + 1];
  int16_t from = 0;
  if (rc == 0)
    rc = GetQVLReply(handle, &from, reply, sizeof reply, 0);
  result = rc == 0 ? std::string(reply) : "<code " + std::to_string(rc) + ">";
  CloseQVLInterface(handle);
  return result;
}

} // namespace qvl::test
