// qvldebug: check, send, parse and try a device-definition file (.QVD) with the
// device's own loader, send routine and parser.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/program_info.h"
#include "tools/qvldebug/arguments.h"
#include "tools/qvldebug/definition_check.h"
#include "tools/qvldebug/parse_view.h"
#include "tools/qvldebug/send_view.h"
#include "tools/qvldebug/try_run.h"

namespace {

// Printed after every usage error and handed to answerInfoRequest. Its options match what the
// argument loops in main accept.
constexpr const char *kHelp = "usage: qvldebug check FILE.qvd\n"
                              "       qvldebug send FILE.qvd MESSAGE [--ack] [CHANNEL=VALUE ...]\n"
                              "       qvldebug parse FILE.qvd MESSAGE (--reply TEXT | --hex BYTES)\n"
                              "       qvldebug try FILE.qvd [--message MESSAGE] [--repeat N] [CHANNEL=VALUE ...]\n"
                              "\n"
                              "Checks and tries a device-definition file the way serqvl reads and uses it.\n"
                              "  check  every key with its value, default and cut length; the messages and\n"
                              "         channels and where each list ends; warnings. Exit 1: the file would not load.\n"
                              "  send   the bytes the message's prompt (or ack) sends, as hex and text, with the\n"
                              "         CRC in [ ] and \\W pauses marked; channels hold the values given.\n"
                              "  parse  what the message's parse template hands out for a reply, step by step,\n"
                              "         and where it stops matching. TEXT takes \\r \\n \\t \\\\ \\\" \\0 \\xHH.\n"
                              "  try    opens the port as serqvl does (COM<n> is $QVL_PORTS/COM<n>), runs the\n"
                              "         start-up message, then exchanges MESSAGE (default 1) N times, showing the\n"
                              "         bytes with their times and the values parsed. Refuses a port a running\n"
                              "         device holds. Exit 1 when an exchange fails.\n"
                              "MESSAGE and CHANNEL are an index or a name from the file.\n"
                              "  --help     this text\n"
                              "  --version  the version\n";

// Exit 2 marks a wrong command line, apart from the 1 the commands return when the file, the
// message or the exchange fails.
int usage(const std::string &why) {
  std::fprintf(stderr, "qvldebug: %s\n%s", why.c_str(), kHelp);
  return 2;
}

// The definition file, or an exit code after saying why it cannot be used.
bool loadForUse(const std::string &path, qvl::tools::DefinitionCheck &check) {
  // When the module would not load, only the Unreadable and NoPort warnings are printed. The full
  // list of findings is the check command's job.
  check = qvl::tools::checkDefinition(path);
  if (check.loads)
    return true;
  for (const auto &w : check.warnings)
    if (w.finding == qvl::tools::Finding::Unreadable || w.finding == qvl::tools::Finding::NoPort)
      std::fprintf(stderr, "qvldebug: %s\n", w.text.c_str());
  return false;
}

// CHANNEL=VALUE arguments into (index, value); false with a message for one that names
// no channel.
bool channelValues(const std::vector<std::string> &args, const qvl::dev::serial::InstrumentModule &module,
                   std::vector<std::pair<int, std::string>> &out) {
  for (const std::string &arg : args) {
    // Callers pass only arguments that hold '=', so eq is always found. The name is what precedes
    // the first '=', and the value keeps any later '=': "Weight=a=b" sets Weight to "a=b".
    size_t eq = arg.find('=');
    int c = qvl::tools::findChannel(module, arg.substr(0, eq));
    if (c < 0) {
      std::fprintf(stderr, "qvldebug: %s names no channel of the file\n", arg.substr(0, eq).c_str());
      return false;
    }
    out.emplace_back(c, arg.substr(eq + 1));
  }
  return true;
}

// Accepts only a whole decimal number from 1 to 1000000: "5" gives 5, while "", "5x", "0" and
// "2000000" are refused.
bool positiveNumber(const char *text, int &out) {
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1000000)
    return false;
  out = static_cast<int>(v);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // --help and --version are answered before any other argument is checked; a returned code ends
  // the program.
  if (auto rc = qvl::answerInfoRequest(argc, argv, "qvldebug", kHelp))
    return *rc;
  // Every command needs at least the command word and the definition file.
  if (argc < 3)
    return usage("a command and a definition file are needed");
  std::string command = argv[1], path = argv[2];
  qvl::tools::DefinitionCheck check;

  if (command == "check") {
    if (argc != 3)
      return usage("check takes only the file");
    check = qvl::tools::checkDefinition(path);
    std::fputs(qvl::tools::describeCheck(check).c_str(), stdout);
    // The report is printed whether or not the file loads; the exit code alone says which.
    return check.loads ? 0 : 1;
  }

  if (command == "send" || command == "parse") {
    if (argc < 4)
      return usage(command + " needs a message");
    std::string which = argv[3];
    bool ack = false;
    std::string reply, hex;
    bool haveReply = false, haveHex = false;
    std::vector<std::string> assignments;
    // Each argument after the message must fit the command: --ack only for send; --reply and --hex
    // only for parse, and only when followed by an argument; CHANNEL=VALUE only for send, and not
    // starting with '-'. Anything else is a usage error, including a --reply with nothing after
    // it.
    for (int i = 4; i < argc; ++i) {
      std::string a = argv[i];
      if (command == "send" && a == "--ack")
        ack = true;
      else if (command == "parse" && a == "--reply" && i + 1 < argc)
        reply = argv[++i], haveReply = true;
      else if (command == "parse" && a == "--hex" && i + 1 < argc)
        hex = argv[++i], haveHex = true;
      else if (command == "send" && a.find('=') != std::string::npos && a[0] != '-')
        assignments.push_back(a);
      else
        return usage("unexpected argument " + a);
    }
    // haveReply == haveHex is true both when neither option was given and when both were.
    if (command == "parse" && haveReply == haveHex)
      return usage("parse needs one of --reply TEXT and --hex BYTES");
    std::vector<uint8_t> bytes;
    // The reply is decoded before the file is loaded, so a bad escape or bad hex exits 2 even when
    // the file would not load either.
    if (haveReply || haveHex) {
      auto parsed = haveReply ? qvl::tools::unescapeText(reply) : qvl::tools::parseHex(hex);
      if (!parsed)
        return usage(haveReply ? "the reply text has a backslash that is not \\r \\n \\t \\\\ \\\" \\0 or \\xHH"
                               : "the hex bytes are not pairs of hex digits");
      bytes = *parsed;
    }
    if (!loadForUse(path, check))
      return 1;
    // A name or an index that matches no message exits 1 and reports how many messages the module
    // has.
    int k = qvl::tools::findMessage(check, which);
    if (k < 0) {
      std::fprintf(stderr, "qvldebug: %s names no message of %s (%zu messages)\n", which.c_str(), path.c_str(),
                   check.module.messages.size());
      return 1;
    }
    const auto &message = check.module.messages[static_cast<size_t>(k)];
    if (command == "send") {
      std::vector<std::pair<int, std::string>> values;
      if (!channelValues(assignments, check.module, values))
        return 1;
      // Prompt and ack are optional; when the chosen one is absent, the program says nothing is
      // sent and exits 0.
      const auto &text = ack ? message.ack : message.prompt;
      std::printf("Message%d %s: %s\n", k, ack ? "ack" : "prompt", text ? text->c_str() : "(none: nothing is sent)");
      if (!text)
        return 0;
      auto view = qvl::tools::viewSend(check.module, *text, values);
      std::fputs(qvl::tools::describeSend(view, check.module).c_str(), stdout);
      // Any send result other than 0 exits 1.
      return view.result == 0 ? 0 : 1;
    }
    // A message without a parse template exits 1, because there is nothing to run the reply
    // through.
    if (!message.parse) {
      std::printf("Message%d has no parse: the device reads no reply for it\n", k);
      return 1;
    }
    std::printf("Message%d parse: %s\n", k, message.parse->c_str());
    auto view = qvl::tools::viewParse(*message.parse, bytes);
    std::fputs(qvl::tools::describeParse(view, *message.parse, bytes, check.module).c_str(), stdout);
    // Only a template that reaches its end (32002) exits 0. Stopping early, a malformed step or
    // running out of calls all exit 1.
    return view.end == 32002 ? 0 : 1;
  }

  if (command == "try") {
    qvl::tools::TryOptions options;
    std::string which;
    std::vector<std::string> assignments;
    // try has no positional message, so options start right after the file.
    for (int i = 3; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--message" && i + 1 < argc)
        which = argv[++i];
      else if (a == "--repeat" && i + 1 < argc) {
        if (!positiveNumber(argv[++i], options.repeat))
          return usage("--repeat takes a count of 1 or more");
      } else if (a.find('=') != std::string::npos && a[0] != '-')
        assignments.push_back(a);
      else
        return usage("unexpected argument " + a);
    }
    if (!loadForUse(path, check))
      return 1;
    // Without --message, options.message keeps the value TryOptions gives it; runTry takes a
    // negative index as Message1, or as Message0 for a one-message module.
    if (!which.empty() && (options.message = qvl::tools::findMessage(check, which)) < 0) {
      std::fprintf(stderr, "qvldebug: %s names no message of %s\n", which.c_str(), path.c_str());
      return 1;
    }
    if (!channelValues(assignments, check.module, options.values))
      return 1;
    // Flushed so nothing printed so far still sits in stdout's buffer when runTry starts writing
    // to the same stream.
    std::fflush(stdout);
    return qvl::tools::runTry(check, options, stdout);
  }
  return usage("unknown command " + command);
}
