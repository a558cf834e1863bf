// qvl [--router PATH] [--timeout MS] [--no-reply] [--check] DEVICE [WORD ...]
// qvl --explain [FAMILY:]CODE
// qvl [--router PATH] --restart DEVICE
//
// With words: sends them, joined by single blanks, as one command line to DEVICE and
// prints the reply; with --check a command whose outcome is not 0 also writes the code
// and its text on standard error and exits 3. Without words: one command line per line
// of standard input, one reply line each; on a terminal an interactive console with
// line editing and history, where a failed command's code and text follow its reply.
// --explain prints the text of a code from the registry. --restart has the router start
// DEVICE's program again (with QVL.INI as it is now) and waits until it has registered.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <editline/readline.h>

#include "platform/codes.h"
#include "platform/program_info.h"
#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/control_request.h"
#include "tools/qvl/mqtt_request.h"

namespace {

struct Options {
  int timeoutMs = 5000;
  bool reply = true;
  bool check = false;
  int16_t device = 0;
  qvl::client::MqttTarget mqtt; // through a broker when mqtt.broker is set
};

// Exit codes.
constexpr int kFailed = 1, kUsage = 2, kOutcomeNotZero = 3;

int usage() {
  std::fprintf(stderr, "usage: qvl [--router PATH] [--timeout MS] [--no-reply] [--check] DEVICE [WORD ...]\n"
                       "       qvl --mqtt HOST[:PORT] --site NAME [--check] DEVICE WORD ...\n"
                       "       qvl --explain [FAMILY:]CODE\n"
                       "       qvl [--router PATH] --restart DEVICE\n");
  return kUsage;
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

// What became of one command line.
struct Result {
  bool delivered = false; // sent, and its reply (when wanted) printed
  int16_t outcome = -1;   // the device's outcome, -1 when it reported none
};

// Prints the texts of a code: with a family, its text alone; without, one line
// "family: text" for each family that has the code. The exit code: 0, kFailed when no
// family has the code, kUsage when it is not [FAMILY:]NUMBER.
int explain(const std::string &what) {
  using qvl::codes::Family;
  std::string number = what;
  Family only{};
  bool one = false;
  if (size_t colon = what.find(':'); colon != std::string::npos) {
    if (!qvl::codes::familyNamed(what.substr(0, colon).c_str(), only))
      return usage();
    one = true;
    number = what.substr(colon + 1);
  }
  long code = 0;
  if (!parseNumber(number.c_str(), INT32_MIN, INT32_MAX, code))
    return usage();
  bool found = false;
  for (int f = 0; f <= static_cast<int>(Family::Client); ++f) {
    Family family = static_cast<Family>(f);
    const char *text = qvl::codes::text(family, static_cast<int32_t>(code));
    if ((one && family != only) || text == nullptr)
      continue;
    if (one)
      std::printf("%s\n", text);
    else
      std::printf("%s: %s\n", qvl::codes::familyName(family), text);
    found = true;
  }
  if (!found)
    std::fprintf(stderr, "qvl: no code %s in the registry\n", what.c_str());
  return found ? 0 : kFailed;
}

// Restarts a device's program through the router; 0 once the new program has registered.
int restart(int16_t device) {
  std::string socket = qvl::route::defaultSocketPath();
  qvl::route::ControlAnswer a = qvl::route::requestRestart(socket, device);
  if (a.status == 0) {
    std::printf("%s\n", a.text.empty() ? ("device " + std::to_string(device) + " restarted").c_str() : a.text.c_str());
    return 0;
  }
  if (a.status == QVL_ROUTE_UNREACHABLE || a.status == QVL_ROUTE_UNTRUSTED)
    std::fprintf(stderr, "qvl: cannot reach the router at %s (code %d: %s)\n", socket.c_str(), a.status,
                 QVLRouteText(a.status));
  else if (!a.text.empty())
    std::fprintf(stderr, "qvl: %s\n", a.text.c_str());
  else
    std::fprintf(stderr, "qvl: device %d was not restarted (code %d: %s)\n", device, a.status, QVLRouteText(a.status));
  return kFailed;
}

// Sends one line and, when a reply is wanted, prints it. Failures are reported.
Result exchange(uint16_t handle, const Options &options, const std::string &line) {
  Result result;
  int16_t rc = SendQVLCommand(handle, options.device, line.c_str(), options.reply ? 1 : 0);
  if (rc != 0) {
    std::fprintf(stderr, "qvl: the router refused the command (code %d: %s)\n", rc, QVLRouteText(rc));
    return result;
  }
  result.delivered = true;
  if (!options.reply)
    return result;
  rc = WaitQVLReply(handle, options.timeoutMs);
  if (rc == QVL_ROUTE_NOT_READY) {
    AbortQVLReply(handle, options.device);
    std::fprintf(stderr, "qvl: no reply from device %d within %d ms\n", options.device, options.timeoutMs);
    result.delivered = false;
    return result;
  }
  char reply[QVL_ROUTE_MAX_TEXT + 1];
  int16_t from = 0;
  rc = rc == 0 ? GetQVLReplyOutcome(handle, &from, reply, sizeof reply, &result.outcome) : rc;
  if (rc != 0) {
    std::fprintf(stderr, "qvl: device %d: %s (code %d)\n", options.device, QVLRouteText(rc), rc);
    result.delivered = false;
    return result;
  }
  std::fwrite(reply, 1, std::strlen(reply), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return result;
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
    Result r = exchange(handle, options, line);
    if (r.delivered && r.outcome > 0)
      std::printf("%d %s\n", r.outcome, QVLOutcomeText(r.outcome));
    if (!r.delivered && WaitQVLReply(handle, 0) == QVL_ROUTE_CONNECTION_LOST)
      break;
  }
  if (!historyPath.empty())
    write_history(historyPath.c_str());
  return 0;
}

constexpr const char *kHelp =
    "usage: qvl [--router PATH] [--timeout MS] [--no-reply] [--check] DEVICE [WORD ...]\n"
    "       qvl --mqtt HOST[:PORT] --site NAME [--check] DEVICE WORD ...\n"
    "       qvl --explain [FAMILY:]CODE\n"
    "       qvl [--router PATH] --restart DEVICE\n"
    "Sends command lines to QVL device DEVICE through the router and prints each reply.\n"
    "With WORDs, sends them joined by blanks as one command line; without, sends each line\n"
    "of standard input (on a terminal: a console with line editing and history, where a\n"
    "failed command's code and text follow its reply).\n"
    "\n"
    "  --router PATH  the router's socket (default $QVL_ROUTER, else\n"
    "                 $XDG_RUNTIME_DIR/qvl/router.sock or /tmp/qvl-UID/router.sock)\n"
    "  --timeout MS   wait at most MS milliseconds for each reply (default 5000)\n"
    "  --no-reply     send without asking for replies and print nothing\n"
    "  --mqtt HOST[:PORT] --site NAME\n"
    "                 send through an MQTT broker to the bridge (qvlmqtt) of site NAME;\n"
    "                 with --cafile FILE (TLS), --username NAME, --password-file FILE\n"
    "  --check        with WORDs: when the command's outcome is not 0, write the code and\n"
    "                 its text on standard error and exit 3\n"
    "  --explain      print the text of a code: of every family that has it, or of one\n"
    "                 (outcome, route, setup, comm, parse, gpib, engine, client)\n"
    "  --restart      have the router start DEVICE's program again, with QVL.INI as it is\n"
    "                 now: its commands still pending are answered with code 5 (device\n"
    "                 lost); waits until the new program has registered\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 every reply came; 1 the router (or the broker) cannot be reached, refused\n"
    "a command, or no reply came in time (--explain: no such code; --restart: DEVICE is not\n"
    "in QVL.INI, its program did not start, or no router); 2 usage error; 3 with --check,\n"
    "the command's outcome is not 0.\n";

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
    else if (flag == "--check")
      options.check = true;
    else if (flag == "--mqtt" && i + 1 < argc)
      options.mqtt.broker = argv[++i];
    else if (flag == "--site" && i + 1 < argc)
      options.mqtt.site = argv[++i];
    else if (flag == "--cafile" && i + 1 < argc)
      options.mqtt.caFile = argv[++i];
    else if (flag == "--username" && i + 1 < argc)
      options.mqtt.username = argv[++i];
    else if (flag == "--password-file" && i + 1 < argc)
      options.mqtt.passwordFile = argv[++i];
    else if (flag == "--explain" && i + 2 == argc)
      return explain(argv[i + 1]);
    else if (flag == "--restart" && i + 2 == argc && parseNumber(argv[i + 1], 0, 32767, v))
      return restart(static_cast<int16_t>(v));
    else
      return usage();
  }
  long device = 0;
  if (i >= argc || !parseNumber(argv[i], 0, 32767, device))
    return usage();
  options.device = static_cast<int16_t>(device);
  ++i;
  if (!options.mqtt.broker.empty()) {
    if (i >= argc)
      return usage();
    std::string line;
    for (int w = i; w < argc; ++w)
      line += (w > i ? " " : "") + std::string(argv[w]);
    return qvl::client::mqttCommand(options.mqtt, options.device, line, options.check, options.timeoutMs);
  }

  uint16_t handle = 0;
  if (int16_t rc = OpenQVLInterface(&handle); rc != 0) {
    std::fprintf(stderr, "qvl: cannot reach the router (code %d: %s)\n", rc, QVLRouteText(rc));
    return kFailed;
  }
  int status = 0;
  if (i < argc) {
    std::string line;
    for (int w = i; w < argc; ++w)
      line += (w > i ? " " : "") + std::string(argv[w]);
    Result r = exchange(handle, options, line);
    status = r.delivered ? 0 : kFailed;
    if (r.delivered && options.check && r.outcome > 0) {
      std::fprintf(stderr, "%d %s\n", r.outcome, QVLOutcomeText(r.outcome));
      status = kOutcomeNotZero;
    }
  } else if (isatty(STDIN_FILENO) && options.reply) {
    status = console(handle, options);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!exchange(handle, options, stripLineEnd(line)).delivered) {
        status = kFailed;
        break;
      }
    }
  }
  CloseQVLInterface(handle);
  return status;
}
