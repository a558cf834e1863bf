// qvlmqtt: publishes this machine's QVL devices to an MQTT v5 broker under a site name
// and runs the command requests that the allow-list lets through.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/ini.h"
#include "platform/program_info.h"
#include "qvl/qvlroute.h"
#include "services/mqtt/bridge.h"
#include "services/recorder/settings.h"

namespace {

// The help text handed to answerInfoRequest together with the program name; the exit statuses it
// lists match main's returns: usage gives 2, a failed password file or broker start gives 1, and
// leaving the main loop gives 0.
const char kHelp[] =
    "usage: qvlmqtt [OPTION...]\n"
    "Publishes the channels and alarms of this machine's QVL devices to an MQTT v5 broker\n"
    "under qvl/SITE/, answers command requests on qvl/SITE/DEVICE/command and alarm\n"
    "actions on qvl/SITE/DEVICE/alarms/ACTION. Alarm states and the audit trail are kept\n"
    "in the recorder's database, shared with qvlweb.\n"
    "Settings come from the [MQTT] section of QVL.INI; options override them.\n"
    "\n"
    "  --config FILE          QVL.INI (default: the router's)\n"
    "  --broker HOST[:PORT]   the broker (default 127.0.0.1, port 1883, 8883 with TLS)\n"
    "  --site NAME            the site's topic level (default: the host name)\n"
    "  --cafile FILE          TLS: the CA certificates that sign the broker's certificate\n"
    "  --cert FILE, --key FILE TLS: this client's certificate and key\n"
    "  --username NAME        user name at the broker\n"
    "  --password-file FILE   the password, first line of a file only its owner can read\n"
    "  --publish LIST         DEVICE:CHANNEL[,CHANNEL...][@INTERVAL] or DEVICE:FIRST-LAST[@INTERVAL];\n"
    "                         repeat for more (default: every named channel of every device)\n"
    "  --poll SECONDS         how often channels and alarms are read (default 1)\n"
    "  --every SECONDS        publish each channel at least this often (default 10)\n"
    "  --deadband VALUE       numeric changes up to this are not published (default 0)\n"
    "  --stale MS             a value not read good for this long is published as stale\n"
    "                         (default: three poll intervals, at least 10000)\n"
    "  --allow WORDS          command words that requests may run, e.g. READ,AREAD,SHOW\n"
    "                         (default: none, commands are off)\n"
    "  --alarm-actions LIST   alarm actions that requests may take: acknowledge,shelve,unshelve\n"
    "                         (default: none, alarm actions are off)\n"
    "  --db PATH              the database of alarm states and the audit trail (default: the\n"
    "                         recorder's, [Recorder] Database, else $XDG_STATE_HOME/qvl/records.db);\n"
    "                         without it alarms are published tripped or clear only\n"
    "  --timeout SECONDS      how long a device may take to answer (default 10)\n"
    "  --keepalive SECONDS    MQTT keepalive; the site shows offline within 1.5 times it (default 10)\n"
    "  --values-qos 0|1       QoS of value messages (default 0; 1 for a collector that keeps every value)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot start, 2 on a usage error.\n";

// Returns 2 so that each caller can write return usage(...) and exit with the usage status after
// one line on stderr.
int usage(const std::string &why) {
  std::fprintf(stderr, "qvlmqtt: %s\n(qvlmqtt --help lists the options)\n", why.c_str());
  return 2;
}

// The buffer starts zeroed and gethostname may fill at most 255 bytes, so the last byte stays a
// terminator even when the name is cut short; a failing call or an empty name gives "local".
std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "local";
  return name;
}

// Creates the directories above the default database place, as the recorder does: those
// made here are 0700 whatever the umask; those that exist keep their mode.
void makeParents(const std::string &path) {
  // The search starts at index 1 so that a leading '/' does not make an empty directory name, and
  // it stops at the last slash, so the file itself is never made: "/a/b/records.db" makes "/a",
  // then "/a/b". chmod follows only a successful mkdir, because mkdir's mode is cut by the umask;
  // a directory that exists fails mkdir and keeps its mode.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) == 0)
      chmod(dir.c_str(), 0700);
  }
}

// The options' raw text, empty when not given, so settle can tell which ones override the INI;
// each --publish is kept as a separate entry.
struct Flags {
  std::string config, broker, site, caFile, certFile, keyFile, username, passwordFile, poll, every, deadband, allow,
      keepalive, timeout, stale, db, alarmActions, valuesQos;
  std::vector<std::string> publish;
};

// The command line over the [MQTT] section; an empty text when all is well, else why not.
std::string settle(const Flags &flags, qvl::mqtt::Settings &s, qvl::IniFile &ini) {
  using namespace qvl::mqtt;
  // An explicit --config wins; otherwise the router's path is asked for, and if that fails the
  // path stays empty.
  s.iniPath = flags.config;
  if (s.iniPath.empty()) {
    char path[1024];
    if (GetQVLINIPath(path, sizeof path) == 0)
      s.iniPath = path;
  }
  // Loaded into the caller's object because main later reads the configured devices from it.
  ini = qvl::IniFile::load(s.iniPath);
  std::string why;
  // The INI is applied first so that every flag applied after it overrides the section's value.
  if (!applyIni(ini, s, why))
    return why;
  if (!flags.broker.empty() && !parseBroker(flags.broker, s.host, s.port))
    return "--broker " + flags.broker + " is not HOST or HOST:PORT";
  // Pairs each text flag with its setting through pointers; an empty flag leaves the INI's value
  // in place.
  for (auto [flag, target] : {std::pair{&flags.site, &s.site}, std::pair{&flags.caFile, &s.caFile},
                              std::pair{&flags.certFile, &s.certFile}, std::pair{&flags.keyFile, &s.keyFile},
                              std::pair{&flags.username, &s.username}, std::pair{&flags.passwordFile, &s.passwordFile}})
    if (!flag->empty())
      *target = *flag;
  // Any --publish replaces the whole INI list instead of adding to it; several --publish flags are
  // joined in the order given.
  if (!flags.publish.empty()) {
    s.publish.clear();
    for (const std::string &text : flags.publish) {
      std::vector<PublishList> lists;
      if (!parsePublishLists(text, lists, why))
        return "--publish: " + why;
      s.publish.insert(s.publish.end(), lists.begin(), lists.end());
    }
  }
  // Zero is refused for --poll and --timeout, but not for --every.
  if (!flags.poll.empty() && (!parseInterval(flags.poll, s.pollMs) || s.pollMs == 0))
    return "--poll " + flags.poll + " is not an interval";
  if (!flags.timeout.empty() && (!parseInterval(flags.timeout, s.replyTimeoutMs) || s.replyTimeoutMs == 0))
    return "--timeout " + flags.timeout + " is not an interval";
  if (!flags.every.empty() && !parseInterval(flags.every, s.everyMs))
    return "--every " + flags.every + " is not an interval";
  if (!flags.deadband.empty()) {
    // Refused when text follows the number ("0.5x"), when no digits were read at all, or when the
    // number is below zero.
    char *end = nullptr;
    s.deadband = std::strtod(flags.deadband.c_str(), &end);
    if (*end != '\0' || end == flags.deadband.c_str() || s.deadband < 0)
      return "--deadband " + flags.deadband + " is not a number of at least 0";
  }
  if (!flags.stale.empty()) {
    std::optional<int64_t> ms = qvl::services::parseStaleMs(flags.stale);
    if (!ms)
      return "--stale " + flags.stale + " is not a time in milliseconds";
    // Sets only the default bound.
    s.stale.setDefault(*ms);
  }
  if (!flags.allow.empty() && !CommandGate::parseAllowList(flags.allow, s.allowed, why))
    return "--allow: " + why;
  if (!flags.alarmActions.empty() && !parseAlarmActions(flags.alarmActions, s.alarmActions, why))
    return "--alarm-actions: " + why;
  if (!flags.db.empty())
    s.database = flags.db;
  if (!flags.keepalive.empty()) {
    char *end = nullptr;
    // Only whole numbers from 5 to 65535 pass: "4" and "10s" are both refused.
    long k = std::strtol(flags.keepalive.c_str(), &end, 10);
    if (*end != '\0' || k < 5 || k > 65535)
      return "--keepalive " + flags.keepalive + " is not a number of seconds from 5 to 65535";
    s.keepaliveS = static_cast<int>(k);
  }
  if (!flags.valuesQos.empty()) {
    if (flags.valuesQos != "0" && flags.valuesQos != "1")
      return "--values-qos " + flags.valuesQos + " is not 0 or 1";
    // Only the exact texts "0" and "1" reach this line, so the choice comes down to those two.
    s.valuesQos = flags.valuesQos == "1" ? 1 : 0;
  }
  // The host name is filled in after both INI and flags, so it goes through the same topic-level
  // check as a site that was given.
  if (s.site.empty())
    s.site = hostName();
  if (!validSite(s.site))
    return "the site '" + s.site + "' cannot be a topic level (no '/', '+', '#')";
  // A certificate and a key must be given together or not at all, and a client certificate also
  // needs a CA file, which turns TLS on.
  if ((s.certFile.empty()) != (s.keyFile.empty()))
    return "a client certificate needs its key, and a key its certificate";
  if (!s.certFile.empty() && s.caFile.empty())
    return "a client certificate needs --cafile (TLS)";
  // An empty text means every setting was accepted.
  return "";
}

// One status line on a terminal, rewritten in place.
void showStatus(const qvl::mqtt::Bridge &bridge, bool brokerUp, uint32_t startedMs) {
  const qvl::mqtt::BridgeStats s = bridge.stats();
  // Unsigned subtraction stays right across a wrap of the millisecond clock; 3725 s shows as
  // 01:02:05.
  uint32_t elapsed = (qvl::monotonicMs() - startedMs) / 1000;
  // The leading \r returns to the start of the line so each call overwrites the one before; the
  // trailing space covers a character left over when a number gets shorter.
  std::fprintf(stderr, "\r%02u:%02u:%02u  broker %-4s  values %llu  alarms %llu%s  commands %llu  refused %llu  expired %llu ",
               elapsed / 3600, elapsed / 60 % 60, elapsed % 60, brokerUp ? "up" : "down",
               static_cast<unsigned long long>(s.values), static_cast<unsigned long long>(s.alarms),
               bridge.alarmsOn() ? "" : " (handling off)",
               static_cast<unsigned long long>(s.commands), static_cast<unsigned long long>(s.refused),
               static_cast<unsigned long long>(s.expired));
}

} // namespace

int main(int argc, char **argv) {
  // Handles --help and --version; when it answers, its value is the exit status.
  if (auto done = qvl::answerInfoRequest(argc, argv, "qvlmqtt", kHelp))
    return *done;
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it; returns false when
    // nothing follows.
    auto value = [&](std::string &out) {
      if (i + 1 >= argc)
        return false;
      out = argv[++i];
      return true;
    };
    std::string publish;
    // Any unknown argument falls to false, just as an option without a value does.
    bool ok = arg == "--config"          ? value(flags.config)
              : arg == "--broker"        ? value(flags.broker)
              : arg == "--site"          ? value(flags.site)
              : arg == "--cafile"        ? value(flags.caFile)
              : arg == "--cert"          ? value(flags.certFile)
              : arg == "--key"           ? value(flags.keyFile)
              : arg == "--username"      ? value(flags.username)
              : arg == "--password-file" ? value(flags.passwordFile)
              : arg == "--poll"          ? value(flags.poll)
              : arg == "--every"         ? value(flags.every)
              : arg == "--deadband"      ? value(flags.deadband)
              : arg == "--allow"         ? value(flags.allow)
              : arg == "--keepalive"     ? value(flags.keepalive)
              : arg == "--values-qos"    ? value(flags.valuesQos)
              : arg == "--timeout"       ? value(flags.timeout)
              : arg == "--stale"         ? value(flags.stale)
              : arg == "--db"            ? value(flags.db)
              : arg == "--alarm-actions" ? value(flags.alarmActions)
              : arg == "--publish"       ? (value(publish) && (flags.publish.push_back(publish), true))
                                         : false;
    // Inside the loop i is always below argc, so the message depends only on the "--" prefix: a
    // trailing "--poll" needs a value or is unknown, while "foo" is an unexpected argument.
    if (!ok)
      return usage(i < argc && arg.rfind("--", 0) == 0 ? "option " + arg + " needs a value or is unknown"
                                                        : "unexpected argument " + arg);
  }

  qvl::mqtt::Settings settings;
  qvl::IniFile ini;
  if (std::string why = settle(flags, settings, ini); !why.empty())
    return usage(why);
  if (settings.database.empty()) {
    // The recorder's default place, made as the recorder makes it.
    settings.database = qvl::rec::defaultDatabase();
    makeParents(settings.database);
  }
  // With no device the program still runs and publishes only the site's status.
  std::vector<int16_t> devices = qvl::mqtt::configuredDevices(ini);
  if (devices.empty())
    std::fprintf(stderr, "qvlmqtt: %s configures no device; only the site's status is published\n",
                 settings.iniPath.c_str());

  qvl::mqtt::BrokerOptions options;
  options.host = settings.host;
  options.port = settings.brokerPort();
  // One client id per site, so two bridges with the same site present the same id to the broker.
  options.clientId = "qvlmqtt-" + settings.site;
  options.keepaliveS = settings.keepaliveS;
  options.caFile = settings.caFile;
  options.certFile = settings.certFile;
  options.keyFile = settings.keyFile;
  options.username = settings.username;
  std::string why;
  if (!settings.passwordFile.empty() && !qvl::mqtt::readPasswordFile(settings.passwordFile, options.password, why)) {
    std::fprintf(stderr, "qvlmqtt: %s\n", why.c_str());
    return 1;
  }
  // The broker publishes this last will when the connection is lost, so a vanished bridge shows
  // "offline" just as a clean stop does.
  options.willTopic = "qvl/" + settings.site + "/status";
  options.willPayload = "offline";
  // The '+' wildcards take the command topic of every device and every alarm action of every
  // device under this site.
  options.subscriptions = {"qvl/" + settings.site + "/+/command", "qvl/" + settings.site + "/+/alarms/+"};

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // SIGPIPE is blocked too, so a write to a closed socket does not kill the process; it is read
  // from the signalfd and ignored below.
  sigaddset(&signals, SIGPIPE);
  // Blocked before the broker's thread starts, so that it inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Non-blocking, so the read below cannot hang when poll reported the descriptor by mistake.
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  qvl::mqtt::Broker broker;
  if (!broker.start(options, why)) {
    std::fprintf(stderr, "qvlmqtt: %s\n", why.c_str());
    return 1;
  }
  // Made only after the broker has started, and given that broker, so the bridge never holds one
  // that failed.
  qvl::mqtt::Bridge bridge(settings, broker, devices);
  std::string alarmsSaid = bridge.alarmsOn() ? "alarm states in " + settings.database + ", alarm actions " +
                                                   (settings.alarmActions.empty() ? "off" : "on")
                                             : "alarm handling off (" + bridge.alarmsOff() + ")";
  std::fprintf(stderr, "qvlmqtt: site %s, broker %s:%d%s, %zu device(s), commands %s, %s\n", settings.site.c_str(),
               settings.host.c_str(), settings.brokerPort(), settings.tls() ? " (TLS)" : "", devices.size(),
               settings.allowed.empty() ? "off" : "on", alarmsSaid.c_str());
  bridge.start();
  // The status line is drawn only when stderr is a terminal; in a log it would pile up \r lines.
  bool terminal = isatty(STDERR_FILENO) == 1;
  uint32_t started = qvl::monotonicMs(), shown = started;

  // One turn of the main thread: republishing after a reconnection, requests handed to
  // their devices, stale values told; then sleep until the next value passes its bound,
  // a request or a new watch arrives, or a signal. Each device reads on its own thread.
  for (;;) {
    // Does the main thread's due work and returns how many milliseconds may pass before more is
    // due.
    uint32_t wait = bridge.turn();
    if (terminal && qvl::monotonicMs() - shown >= 1000) {
      shown = qvl::monotonicMs();
      showStatus(bridge, broker.connected(), started);
    }
    pollfd fds[3] = {{broker.wakeFd(), POLLIN, 0}, {bridge.wakeFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    // On a terminal the sleep is capped at one second so the status line keeps counting: a wait of
    // 5000 sleeps 1000.
    int timeout = static_cast<int>(terminal && wait > 1000 ? 1000 : wait);
    // EINTR only starts a new turn; any other poll failure leaves the loop and shuts down as a
    // signal does.
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
      break;
    // Emptying each wake descriptor keeps poll from reporting it again at once.
    if (fds[0].revents & POLLIN)
      broker.drainWake();
    if (fds[1].revents & POLLIN)
      bridge.drainWake();
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info{};
      // Only a full siginfo read counts; SIGTERM or SIGINT ends the loop, while SIGPIPE is
      // dropped.
      if (::read(signalFd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGPIPE)
        break;
    }
  }
  // Ends the status line so later output starts on a line of its own.
  if (terminal)
    std::fputc('\n', stderr);
  // The bridge and its device threads are stopped first, then the broker, given "offline" like its
  // will.
  bridge.stop();
  broker.stop("offline");
  return 0;
}
