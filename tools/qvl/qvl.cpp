// qvl [--router PATH] [--timeout MS] [--no-reply] DEVICE [WORD ...]
//
// With words: sends them, joined by single blanks, as one command line to DEVICE and
// prints the reply. Without: one command line per line of standard input, one reply
// line each; on a terminal an interactive console with line editing and history.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <editline/readline.h>

#include "platform/program_info.h"
#include "qvl/qvlroute.h"

namespace {

struct Options {
  int timeoutMs = 5000;
  bool reply = true;
  int16_t device = 0;
};

int usage() {
  std::fprintf(stderr, "usage: qvl [--router PATH] [--timeout MS] [--no-reply] DEVICE [WORD ...]\n");
  return 2;
}

bool parseNumber(const char *text, long low, long high, long &out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
    return false;
  out = v;
  return true;
}

// Sends one line and, when a reply is wanted, prints it. false on failure (reported).
bool exchange(uint16_t handle, const Options &options, const std::string &line) {
  int16_t rc = SendQVLCommand(handle, options.device, line.c_str(), options.reply ? 1 : 0);
  if (rc != 0) {
    std::fprintf(stderr, "qvl: the router refused the command (code %d)\n", rc);
    return false;
  }
  if (!options.reply)
    return true;
  rc = WaitQVLReply(handle, options.timeoutMs);
  if (rc == QVL_ROUTE_NOT_READY) {
    AbortQVLReply(handle, options.device);
    std::fprintf(stderr, "qvl: no reply from device %d within %d ms\n", options.device, options.timeoutMs);
    return false;
  }
  char reply[QVL_ROUTE_MAX_TEXT + 1];
  int16_t from = 0;
  rc = rc == 0 ? GetQVLReply(handle, &from, reply, sizeof reply, 0) : rc;
  if (rc != 0) {
    const char *why = rc == QVL_ROUTE_DEVICE_START  ? "the device program could not be started"
                      : rc == QVL_ROUTE_DEVICE_LOST ? "the device ended while running the command"
                      : rc == QVL_ROUTE_NO_REPLY    ? "the device gave no reply"
                      : rc == QVL_ROUTE_QUEUE_FULL  ? "too many commands wait for the device"
                                                    : "the connection to the router broke";
    std::fprintf(stderr, "qvl: device %d: %s (code %d)\n", options.device, why, rc);
    return false;
  }
  std::fwrite(reply, 1, std::strlen(reply), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return true;
}

std::string stripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

int console(uint16_t handle, const Options &options) {
  std::string historyPath;
  if (const char *home = std::getenv("HOME"))
    historyPath = std::string(home) + "/.qvl_history";
  using_history();
  if (!historyPath.empty())
    read_history(historyPath.c_str());
  std::string prompt = "qvl " + std::to_string(options.device) + "> ";
  while (char *input = readline(prompt.c_str())) {
    std::string line = stripLineEnd(input);
    std::free(input);
    if (!line.empty())
      add_history(line.c_str());
    if (!exchange(handle, options, line) && WaitQVLReply(handle, 0) == QVL_ROUTE_CONNECTION_LOST)
      break;
  }
  if (!historyPath.empty())
    write_history(historyPath.c_str());
  return 0;
}

constexpr const char *kHelp =
    "usage: qvl [--router PATH] [--timeout MS] [--no-reply] DEVICE [WORD ...]\n"
    "Sends command lines to QVL device DEVICE through the router and prints each reply.\n"
    "With WORDs, sends them joined by blanks as one command line; without, sends each line\n"
    "of standard input (on a terminal: a console with line editing and history).\n"
    "\n"
    "  --router PATH  the router's socket (default $QVL_ROUTER, else\n"
    "                 $XDG_RUNTIME_DIR/qvl/router.sock or /tmp/qvl-UID/router.sock)\n"
    "  --timeout MS   wait at most MS milliseconds for each reply (default 5000)\n"
    "  --no-reply     send without asking for replies and print nothing\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 every reply came; 1 the router cannot be reached, refused a command,\n"
    "or no reply came in time; 2 usage error.\n";

} // namespace

int main(int argc, char **argv) {
  if (auto rc = qvl::answerInfoRequest(argc, argv, "qvl", kHelp))
    return *rc;
  Options options;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string flag = argv[i];
    long v = 0;
    if (flag == "--router" && i + 1 < argc)
      setenv("QVL_ROUTER", argv[++i], 1);
    else if (flag == "--timeout" && i + 1 < argc && parseNumber(argv[i + 1], 0, 86400000, v))
      options.timeoutMs = static_cast<int>(v), ++i;
    else if (flag == "--no-reply")
      options.reply = false;
    else
      return usage();
  }
  long device = 0;
  if (i >= argc || !parseNumber(argv[i], 0, 32767, device))
    return usage();
  options.device = static_cast<int16_t>(device);
  ++i;

  uint16_t handle = 0;
  if (int16_t rc = OpenQVLInterface(&handle); rc != 0) {
    std::fprintf(stderr, "qvl: cannot reach the router (code %d)\n", rc);
    return 1;
  }
  int status = 0;
  if (i < argc) {
    std::string line;
    for (int w = i; w < argc; ++w)
      line += (w > i ? " " : "") + std::string(argv[w]);
    status = exchange(handle, options, line) ? 0 : 1;
  } else if (isatty(STDIN_FILENO) && options.reply) {
    status = console(handle, options);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!exchange(handle, options, stripLineEnd(line))) {
        status = 1;
        break;
      }
    }
  }
  CloseQVLInterface(handle);
  return status;
}
