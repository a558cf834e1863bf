// The harness of the tests and benchmarks: real processes (the router, device programs,
// qvlsim, tkgpibd, the clients) started without a shell, in scratch directories that the
// fixtures own. The fixtures built on it: instruments.h (qvlsim), tkgpibd.h, and the
// router fixture below.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qvl::test {

// A scratch directory removed with everything in it when the object goes.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void write(const std::string &name, const std::string &text) const;
  std::string read(const std::string &name) const;

private:
  std::string path_;
};

// Path of a program or library of the build: under QVL_BUILD_DIR when set (ctest sets
// it), else under the build directory of the running program (its bin/..).
std::string buildPath(const std::string &relative);

// How a child is started: where its standard output and error go (inherited when no
// file is named), what it has in its environment besides ours, and the descriptor on
// which it reports that it serves (none when negative; 1 is its standard output).
struct Launch {
  std::string stdoutPath, stderrPath;
  std::vector<std::string> env;
  int readyFd = -1;
};

// A child process; killed (SIGKILL) and reaped on destruction if still running.
class Process {
public:
  // Starts argv[0] with the given arguments; stdout and stderr go to files when named.
  Process(std::vector<std::string> argv, const std::string &stdoutPath = "", const std::string &stderrPath = "",
          const std::vector<std::string> &extraEnv = {});
  // Starts argv[0] as launch says; with a readyFd, the child gets the writing end of a
  // pipe there, which readyLine() reads.
  Process(std::vector<std::string> argv, const Launch &launch);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  pid_t pid() const { return pid_; }
  // Sends a signal and waits for the exit; returns the wait status.
  int stop(int signal);
  // Waits for the exit; the wait status.
  int wait();
  bool running();
  // The first line the child writes on its ready descriptor, with its newline; what it
  // wrote before it closed the descriptor or ended, when it never ends a line. Once.
  std::string readyLine();

private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// The text of /proc/<pid>/stat; empty once the process is gone (also when it goes
// while this reads).
std::string processStat(pid_t pid);
// The process has ended: it is gone, or a zombie its parent has not reaped yet.
bool processEnded(pid_t pid);

// Runs a program to completion with standard input from a text; returns the exit code
// and fills out and err.
int run(const std::vector<std::string> &argv, const std::string &input, std::string &out, std::string &err,
        const std::vector<std::string> &extraEnv = {});

// Waits until a Unix socket at path accepts a connection (bounded; false when it never
// does).
bool waitForSocket(const std::string &path);

// The router of a test or a benchmark: QVL.INI text in a scratch directory, a socket
// beside it, and the process (its output and log in router.out and router.log there).
// Returns once the socket takes connections; commands go through libqvlroute with
// QVL_ROUTER pointing at the socket.
class RouterFixture {
public:
  explicit RouterFixture(const std::string &iniText, const std::vector<std::string> &extraArgs = {});
  ~RouterFixture();
  const ScratchDir &dir() const { return dir_; }
  const std::string &socket() const { return socket_; }
  std::string log() const { return dir_.read("router.log"); }
  // The socket took a connection when the router was last started.
  bool listening() const { return listening_; }
  // Stops the router with a signal (SIGTERM, as a service manager would); the wait status.
  int stop(int signal = SIGTERM);
  // Starts the router again, after stop(), on the same configuration and socket (a new
  // router.log); whether the socket takes connections.
  bool restart();
  Process &process() { return *router_; }
  pid_t pid() const { return router_->pid(); }
  bool running() { return router_->running(); }
  // The device programs the router started and has not reaped, oldest first.
  std::vector<pid_t> devices() const;
  // The oldest of them; 0 when there is none.
  pid_t firstDevice() const;

private:
  bool start();
  ScratchDir dir_;
  std::string socket_;
  std::vector<std::string> argv_;
  std::unique_ptr<Process> router_;
  bool listening_ = false;
};

// One command through the router: the reply text, or "<code N>" for a router failure.
std::string ask(const std::string &socket, int device, const std::string &line, int timeoutMs = 10000);

} // namespace qvl::test
