/*
 * Builds qvlweb's Settings from the text of QVL.INI and from the command line, then fills what
 * neither gave and rejects combinations that cannot work. applyIni and parseArguments both pass
 * each named value through apply, or applyFleet for the fleet view, so a command-line option and
 * its QVL.INI key accept exactly the same values and ranges. Each value is written only once it
 * parses. fillDefaults supplies the token file, database, reader mode and page directory.
 * checkLimits and checkListening then look at the result as a whole, and checkListening's
 * open-reads warning reads the readers mode that fillDefaults sets when neither source named one.
 */
#include "services/web/settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/ini.h"
#include "services/common/staleness.h"
#include "services/recorder/settings.h"
#include "services/web/words.h"

namespace qvl::web {
namespace {

// The whole text must be a decimal number within [low, high]. "50ms" fails because parsing stops
// at 'm', and an empty string fails. A leading '+' or blank is refused, and out is left untouched
// on failure.
bool readInt(const std::string &text, long low, long high, long &out) {
  long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < low || v > high)
    return false;
  out = v;
  return true;
}

// "1" and "0" must match exactly, while the words are compared without case. Anything else,
// including an empty value, leaves out unchanged and returns false.
bool readBool(const std::string &text, bool &out) {
  if (text == "1" || equalsNoCase(text, "yes") || equalsNoCase(text, "true"))
    return out = true, true;
  if (text == "0" || equalsNoCase(text, "no") || equalsNoCase(text, "false"))
    return out = false, true;
  return false;
}

// An unset variable and one set to an empty string both give the fallback.
std::string envOr(const char *name, const std::string &fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// With HOME unset or empty, the defaults built on it end up under /tmp.
std::string home() { return envOr("HOME", "/tmp"); }

// A host name as a Host header carries it: letters, digits, '-' and '.', or an address
// (an IPv6 one in brackets). Kept in lower case.
bool readHostName(const std::string &text, std::string &out) {
  // 253 is the longest host name allowed; an empty name is refused.
  if (text.empty() || text.size() > 253)
    return false;
  // A bracketed form must close with ']' and hold a valid IPv6 address. "[::1]" passes, while "["
  // and "[]" fail.
  if (text.front() == '[') {
    in6_addr a6;
    if (text.back() != ']' || inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &a6) != 1)
      return false;
  } else {
    for (char c : text)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
        return false;
  }
  // The check passed, so out is rebuilt in lower case, including any hex digits inside brackets.
  out.clear();
  for (char c : text)
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

// Names separated by commas (blanks around them ignored); an empty list is valid.
bool readHosts(const std::string &text, std::vector<std::string> &hosts) {
  std::vector<std::string> out;
  size_t at = 0;
  // Using <= keeps the loop going for the text after the last comma. An empty text therefore makes
  // one empty word, which yields an empty list.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string word = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Only spaces are trimmed here, not tabs, so a tab beside a name makes readHostName refuse it.
    while (!word.empty() && word.front() == ' ')
      word.erase(0, 1);
    while (!word.empty() && word.back() == ' ')
      word.pop_back();
    std::string name;
    // Empty items, as in "a, ,b", are skipped rather than refused.
    if (!word.empty() && !readHostName(word, name))
      return false;
    if (!name.empty())
      out.push_back(name);
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  // hosts is replaced only when every name passed, so a bad list keeps the previous names.
  hosts = out;
  return true;
}

// One setting by its name, from QVL.INI or the command line.
bool apply(Settings &s, const std::string &key, const std::string &value, std::string &error) {
  long n = 0;
  bool ok = true;
  // Key names match without case, and a later value for the same key overwrites an earlier one.
  // "Stale<n>" keys do not equal "Stale" and fall through to the last branch.
  if (equalsNoCase(key, "Listen"))
    ok = parseListen(value, s.host, s.port);
  else if (equalsNoCase(key, "AllowRemote"))
    ok = readBool(value, s.allowRemote);
  else if (equalsNoCase(key, "AllowPlainRemote"))
    ok = readBool(value, s.allowPlainRemote);
  else if (equalsNoCase(key, "TlsCert"))
    s.tlsCert = value;
  else if (equalsNoCase(key, "TlsKey"))
    s.tlsKey = value;
  else if (equalsNoCase(key, "Readers")) {
    if (equalsNoCase(value, "open"))
      s.readers = Readers::kOpen;
    else if (equalsNoCase(value, "token"))
      s.readers = Readers::kToken;
    else
      ok = false;
  }
  else if (equalsNoCase(key, "Database"))
    s.database = value;
  else if (equalsNoCase(key, "Interval"))
    ok = readInt(value, 50, 3600000, n) && (s.intervalMs = static_cast<int>(n), true);
  else if (equalsNoCase(key, "TokenFile"))
    s.tokenFile = value;
  else if (equalsNoCase(key, "Page"))
    s.pageDir = value;
  else if (equalsNoCase(key, "MaxStreams"))
    ok = readInt(value, 1, 1000, n) && (s.maxStreams = static_cast<size_t>(n), true);
  else if (equalsNoCase(key, "Hosts"))
    ok = readHosts(value, s.hosts);
  else if (equalsNoCase(key, "HeaderTimeout"))
    ok = readInt(value, 1, 300, n) && (s.headerTimeoutS = static_cast<int>(n), true);
  else if (equalsNoCase(key, "IdleTimeout"))
    ok = readInt(value, 1, 3600, n) && (s.idleTimeoutS = static_cast<int>(n), true);
  else if (equalsNoCase(key, "MaxClientConnections"))
    ok = readInt(value, 1, 100000, n) && (s.maxClientConnections = static_cast<size_t>(n), true);
  else if (equalsNoCase(key, "MaxConnections"))
    ok = readInt(value, 32, 100000, n) && (s.maxConnections = static_cast<size_t>(n), true);
  else if (equalsNoCase(key, "Stale"))
    ok = (s.staleMs = services::parseStaleMs(value)).has_value();
  else if (equalsNoCase(key, "Workers"))
    ok = readInt(value, 1, 64, n) && (s.workers = static_cast<size_t>(n), true);
  else if (key.size() > 5 && equalsNoCase(key.substr(0, 5), "Watch")) {
    // A key such as "Watch3" gives device 3. The suffix must be a plain number from 0 to 32767,
    // and the list may hold at most 256 channels.
    long device = 0;
    auto list = parseChannelList(value, 256);
    // Both the device number and the channel list must parse before s.watch is touched. A repeated
    // device replaces its earlier list.
    ok = readInt(key.substr(5), 0, 32767, device) && list;
    if (ok)
      s.watch[static_cast<int16_t>(device)] = *list;
  } else {
    return true; // keys of other versions are left alone
  }
  // The message names the key and value as given, so QVL.INI and the command line report failures
  // the same way.
  if (!ok)
    error = key + "=" + value + " is not a valid setting";
  return ok;
}

} // namespace

// With no colon and no brackets, the whole text is the port and the host stays as it was. "9000"
// keeps the current host and sets port 9000, while "[::1]:8470" gives host "::1" and port 8470.
bool parseListen(const std::string &text, std::string &host, int &port) {
  std::string h = host, p = text;
  // Brackets are required for IPv6, because the colons inside the address would otherwise be taken
  // for the port separator.
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (auto colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // "::1:8470" splits at its last colon into "::1" and "8470", and is refused here because that
    // host still holds a colon.
    if (h.find(':') != std::string::npos)
      return false; // a v6 address goes in brackets
  }
  // Port 0 is accepted, which leaves the choice of port to bind.
  long n = 0;
  if (h.empty() || !readInt(p, 0, 65535, n))
    return false;
  in6_addr a6;
  in_addr a4;
  // Only "localhost" or a literal IPv4 or IPv6 address is accepted; other names are refused. host
  // and port are written only after every check passes.
  if (h != "localhost" && inet_pton(AF_INET, h.c_str(), &a4) != 1 && inet_pton(AF_INET6, h.c_str(), &a6) != 1)
    return false;
  host = h;
  port = static_cast<int>(n);
  return true;
}

bool isLoopback(const std::string &host) {
  if (host == "localhost" || host == "::1")
    return true;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Unlike [Web], an unknown key here is an error.
bool applyFleet(FleetSettings &f, const std::string &key, const std::string &value, std::string &error) {
  bool ok = true;
  long n = 0;
  if (equalsNoCase(key, "Broker")) {
    // The broker needs a real port, so 0 is refused. A value that parses also turns the fleet view
    // on.
    ok = parseListen(value, f.host, f.port) && f.port > 0;
    if (ok)
      f.on = true;
  } else if (equalsNoCase(key, "Sites")) {
    // Each Sites value replaces the whole list instead of adding to it.
    f.sites.clear();
    std::string item;
    std::istringstream in(value);
    while (ok && std::getline(in, item, ',')) {
      auto first = item.find_first_not_of(" \t");
      // Spaces and tabs are trimmed from both ends; an item made only of blanks becomes empty.
      item = first == std::string::npos ? std::string() : item.substr(first, item.find_last_not_of(" \t") + 1 - first);
      // An empty item, or one containing '/', '+' or '#', stops the loop and fails the setting.
      ok = !item.empty() && item.find_first_of("/+#") == std::string::npos;
      f.sites.push_back(item);
    }
  } else if (equalsNoCase(key, "CaFile"))
    f.caFile = value;
  else if (equalsNoCase(key, "Username"))
    f.username = value;
  else if (equalsNoCase(key, "PasswordFile"))
    f.passwordFile = value;
  else if (equalsNoCase(key, "Database"))
    f.database = value;
  else if (equalsNoCase(key, "StaleAfter"))
    ok = readInt(value, 1000, 86400000, n) && (f.staleAfterMs = n, true);
  else {
    error = "[Fleet] " + key + ": not a setting";
    return false;
  }
  if (!ok)
    error = "[Fleet] " + key + "=" + value + ": not a valid value";
  return ok;
}

// Every key is tried even after a failure, and error keeps the message of the last key that
// failed.
bool applyIni(Settings &s, const std::string &iniText, std::string &error) {
  IniFile ini = IniFile::parse(iniText);
  bool ok = true;
  // [Recorder] Database is read first, so a Database key in [Web] overrides it.
  if (auto db = ini.value("Recorder", "Database"); db && !db->empty())
    s.database = *db;
  for (auto &key : ini.keys("Web")) {
    auto value = ini.value("Web", key);
    if (value && !apply(s, key, *value, error))
      ok = false;
  }
  for (auto &key : ini.keys("Fleet")) {
    auto value = ini.value("Fleet", key);
    if (value && !applyFleet(s.fleet, key, *value, error))
      ok = false;
  }
  return ok;
}

// With environmentOnly, only --help, --version, --router and --config have an effect, the last two
// by setting QVL_ROUTER and QVL_INI. Every other option is still recognised and its value skipped,
// and only --host's value is checked. Unknown options fail in both modes.
ParseResult parseArguments(Settings &s, const std::vector<std::string> &args, bool environmentOnly,
                           std::string &error) {
  static const std::map<std::string, std::string> kValued = {
      {"--listen", "Listen"},
      {"--db", "Database"},
      {"--interval", "Interval"},
      {"--token-file", "TokenFile"},
      {"--page", "Page"},
      {"--max-streams", "MaxStreams"},
      {"--header-timeout", "HeaderTimeout"},
      {"--idle-timeout", "IdleTimeout"},
      {"--max-client-connections", "MaxClientConnections"},
      {"--max-connections", "MaxConnections"},
      {"--workers", "Workers"},
      {"--stale", "Stale"},
      {"--readers", "Readers"},
      {"--tls-cert", "TlsCert"},
      {"--tls-key", "TlsKey"}};
  // --fleet-db sets the fleet's own Database, which is separate from --db.
  static const std::map<std::string, std::string> kFleetValued = {
      {"--broker", "Broker"},           {"--sites", "Sites"},
      {"--cafile", "CaFile"},           {"--username", "Username"},
      {"--password-file", "PasswordFile"}, {"--fleet-db", "Database"},
      {"--fleet-stale", "StaleAfter"}};
  bool hostsGiven = false; // the first --host replaces the names of QVL.INI; more add to them
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--help" || a == "-h")
      return ParseResult::Help;
    if (a == "--version")
      return ParseResult::Version;
    if (a == "--allow-remote") {
      if (!environmentOnly)
        s.allowRemote = true;
      continue;
    }
    if (a == "--fleet") {
      if (!environmentOnly)
        s.fleet.on = true;
      continue;
    }
    if (a == "--allow-plain-remote") {
      if (!environmentOnly)
        s.allowPlainRemote = true;
      continue;
    }
    // Apart from the three flags above, every option takes the next argument as its value. A lone
    // unknown word at the end therefore reports a missing value.
    if (i + 1 >= args.size()) {
      error = "unknown option or missing value: " + a;
      return ParseResult::Error;
    }
    const std::string &v = args[++i];
    if (a == "--router") {
      setenv("QVL_ROUTER", v.c_str(), 1);
    } else if (a == "--config") {
      setenv("QVL_INI", v.c_str(), 1);
    } else if (a == "--host") {
      std::string name;
      if (!readHostName(v, name)) {
        error = "--host " + v + ": a host name or address";
        return ParseResult::Error;
      }
      // Example: QVL.INI Hosts=a,b with --host c --host d gives c,d.
      if (!environmentOnly) {
        if (!hostsGiven)
          s.hosts.clear();
        hostsGiven = true;
        s.hosts.push_back(name);
      }
    } else if (auto f = kFleetValued.find(a); f != kFleetValued.end()) {
      if (!environmentOnly && !applyFleet(s.fleet, f->second, v, error)) {
        // This replaces applyFleet's "[Fleet]" wording with the option as typed.
        error = a + " " + v + ": not a valid value";
        return ParseResult::Error;
      }
    } else if (auto it = kValued.find(a); it != kValued.end()) {
      if (!environmentOnly && !apply(s, it->second, v, error))
        return ParseResult::Error;
    } else {
      error = "unknown option: " + a;
      return ParseResult::Error;
    }
  }
  return ParseResult::Run;
}

// Only fields that are still empty or unset are filled, so values from QVL.INI and the command
// line always win.
void fillDefaults(Settings &s, const std::string &programPath) {
  // The config directory is $XDG_CONFIG_HOME, else $HOME/.config, else /tmp/.config.
  std::string config = envOr("XDG_CONFIG_HOME", home() + "/.config");
  if (s.tokenFile.empty())
    s.tokenFile = config + "/qvl/web.token";
  if (s.database.empty())
    s.database = qvl::rec::defaultDatabase();
  // With no Readers given, reads are open on a loopback host and need a token anywhere else.
  if (!s.readers)
    s.readers = isLoopback(s.host) ? Readers::kOpen : Readers::kToken;
  if (s.pageDir.empty()) {
    std::error_code ec;
    // When the program path cannot be resolved, the running executable's link is tried instead.
    auto exe = std::filesystem::canonical(programPath, ec);
    if (ec)
      exe = std::filesystem::canonical("/proc/self/exe", ec);
    // Two levels above the executable, so /usr/local/bin/qvlweb gives /usr/local/share/qvl/web. If
    // both lookups fail, exe is empty and the result is the relative path share/qvl/web.
    s.pageDir = (exe.parent_path().parent_path() / "share/qvl/web").string();
  }
}

bool checkLimits(const Settings &s, std::string &error) {
  // Streams may not use up the whole connection budget: MaxStreams plus kRoomBesideStreams must
  // fit within MaxConnections.
  if (s.maxStreams + kRoomBesideStreams > s.maxConnections) {
    error = "MaxStreams (" + std::to_string(s.maxStreams) + ") must leave room for " +
            std::to_string(kRoomBesideStreams) + " other connections within MaxConnections (" +
            std::to_string(s.maxConnections) + ")";
    return false;
  }
  // --fleet alone turns the view on without a broker, so the broker host is required here.
  if (s.fleet.on && s.fleet.host.empty()) {
    error = "the fleet view needs its broker (--broker HOST:PORT, [Fleet] Broker)";
    return false;
  }
  if (s.maxClientConnections > s.maxConnections) {
    error = "MaxClientConnections is larger than MaxConnections";
    return false;
  }
  return true;
}

bool checkListening(const Settings &s, std::string &error, std::vector<std::string> &warnings) {
  bool tls = !s.tlsCert.empty();
  // A certificate without a key, or a key without a certificate, is refused even on loopback,
  // because this check comes before the loopback return.
  if (tls != !s.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together (TlsCert, TlsKey)";
    return false;
  }
  // On loopback, none of the remote rules or warnings apply.
  if (isLoopback(s.host))
    return true;
  if (!s.allowRemote) {
    error = s.host + " is not a loopback address; listening there needs --allow-remote";
    return false;
  }
  // Plain HTTP beyond loopback needs both --allow-remote and --allow-plain-remote.
  if (!tls && !s.allowPlainRemote) {
    error = "listening on " + s.host +
            " needs TLS (--tls-cert, --tls-key): tokens and values would cross the network in the clear "
            "(--allow-plain-remote allows it, for a network that is private already)";
    return false;
  }
  // Warnings do not stop the start; they only go into warnings for the caller.
  if (!tls)
    warnings.push_back("listening on " + s.host +
                       " without TLS: tokens and values cross the network in the clear (--allow-plain-remote)");
  // A readers mode left unset compares unequal to kOpen and gives no warning.
  if (s.readers == Readers::kOpen)
    warnings.push_back("listening on " + s.host + " with open reads: every machine that reaches it can read the "
                       "devices (writes and commands still need a token)");
  return true;
}

// The returned text is a string literal with static storage, so the pointer stays valid for the
// whole run.
const char *usageText() {
  return "usage: qvlweb [--listen ADDR:PORT] [--allow-remote] [--host NAME]... [--db PATH]\n"
         "              [--tls-cert FILE --tls-key FILE] [--allow-plain-remote]\n"
         "              [--readers open|token] [--interval MS] [--token-file PATH] [--page DIR]\n"
         "              [--max-streams N] [--max-connections N] [--max-client-connections N]\n"
         "              [--workers N] [--header-timeout S] [--idle-timeout S] [--stale MS]\n"
         "              [--router SOCKET] [--config QVL.INI]\n"
         "       qvlweb token add NAME ROLE | revoke NAME | list  [--token-file PATH]\n"
         "       qvlweb --help | --version\n"
         "The dashboard of the devices in QVL.INI: a page, a JSON API (/api/...), an event\n"
         "stream (/events) and Prometheus metrics (/metrics). Listens on 127.0.0.1:8470 by\n"
         "default; another address than loopback needs --allow-remote, and there TLS\n"
         "(--tls-cert, --tls-key; the key readable by this user alone) unless\n"
         "--allow-plain-remote.\n"
         "People act through named tokens (Authorization: Bearer TOKEN) with a role: viewer\n"
         "(reads), operator (also writes, acknowledges and shelves alarms) or engineer (also\n"
         "console commands and the audit trail). `qvlweb token add NAME ROLE` makes one and\n"
         "prints it once; its SHA-256 is kept in $XDG_CONFIG_HOME/qvl/web.token (0600).\n"
         "Reads need no token with --readers open (the default on loopback), any role's\n"
         "with --readers token (the default beyond).\n"
         "Requests must name this server in Host: its listening address, localhost on\n"
         "loopback, or a name given with --host.\n"
         "Settings also come from the [Web] section of QVL.INI (Listen, AllowRemote,\n"
         "AllowPlainRemote, TlsCert, TlsKey, Readers, Hosts, Database, Interval, TokenFile,\n"
         "Page, MaxStreams, MaxConnections, MaxClientConnections, Workers, HeaderTimeout,\n"
         "IdleTimeout, Watch<n>, Stale, Stale<n>). A value not read good for MS milliseconds\n"
         "(--stale, Stale; by default three poll intervals, at least 10 s) is stale;\n"
         "Stale<n>=CHANNEL:MS,... sets bounds of device n's channels.\n"
         "\n"
         "Fleet view: --fleet --broker HOST[:PORT] shows every site the broker carries\n"
         "(GET /api/fleet); --sites A,B limits it, --cafile, --username and --password-file\n"
         "reach the broker as the bridge does, --fleet-db URI reads trends of remote sites\n"
         "from the central PostgreSQL database, --fleet-stale MS (default 30000) marks a\n"
         "value stale when no message came for it within MS. Also from [Fleet] of QVL.INI\n"
         "(Broker, Sites, CaFile, Username, PasswordFile, Database, StaleAfter).\n";
}


} // namespace qvl::web
