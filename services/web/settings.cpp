#include "services/web/settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "platform/ini.h"
#include "services/recorder/settings.h"
#include "services/web/replies.h"

namespace qvl::web {
namespace {

bool readInt(const std::string &text, long low, long high, long &out) {
  long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < low || v > high)
    return false;
  out = v;
  return true;
}

bool readBool(const std::string &text, bool &out) {
  if (text == "1" || equalsNoCase(text, "yes") || equalsNoCase(text, "true"))
    return out = true, true;
  if (text == "0" || equalsNoCase(text, "no") || equalsNoCase(text, "false"))
    return out = false, true;
  return false;
}

std::string envOr(const char *name, const std::string &fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string home() { return envOr("HOME", "/tmp"); }

// One setting by its name, from QVL.INI or the command line.
bool apply(Settings &s, const std::string &key, const std::string &value, std::string &error) {
  long n = 0;
  bool ok = true;
  if (equalsNoCase(key, "Listen"))
    ok = parseListen(value, s.host, s.port);
  else if (equalsNoCase(key, "AllowRemote"))
    ok = readBool(value, s.allowRemote);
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
  else if (key.size() > 5 && equalsNoCase(key.substr(0, 5), "Watch")) {
    long device = 0;
    auto list = parseChannelList(value, 256);
    ok = readInt(key.substr(5), 0, 32767, device) && list;
    if (ok)
      s.watch[static_cast<int16_t>(device)] = *list;
  } else {
    return true; // keys of other versions are left alone
  }
  if (!ok)
    error = key + "=" + value + " is not a valid setting";
  return ok;
}

} // namespace

bool parseListen(const std::string &text, std::string &host, int &port) {
  std::string h = host, p = text;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (auto colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string::npos)
      return false; // a v6 address goes in brackets
  }
  long n = 0;
  if (h.empty() || !readInt(p, 0, 65535, n))
    return false;
  in6_addr a6;
  in_addr a4;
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

bool applyIni(Settings &s, const std::string &iniText, std::string &error) {
  IniFile ini = IniFile::parse(iniText);
  bool ok = true;
  if (auto db = ini.value("Recorder", "Database"); db && !db->empty())
    s.database = *db;
  for (auto &key : ini.keys("Web")) {
    auto value = ini.value("Web", key);
    if (value && !apply(s, key, *value, error))
      ok = false;
  }
  return ok;
}

ParseResult parseArguments(Settings &s, const std::vector<std::string> &args, bool environmentOnly,
                           std::string &error) {
  static const std::map<std::string, std::string> kValued = {
      {"--listen", "Listen"},   {"--db", "Database"},      {"--interval", "Interval"},
      {"--token-file", "TokenFile"}, {"--page", "Page"}, {"--max-streams", "MaxStreams"}};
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
    if (i + 1 >= args.size()) {
      error = "unknown option or missing value: " + a;
      return ParseResult::Error;
    }
    const std::string &v = args[++i];
    if (a == "--router") {
      setenv("QVL_ROUTER", v.c_str(), 1);
    } else if (a == "--config") {
      setenv("QVL_INI", v.c_str(), 1);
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

void fillDefaults(Settings &s, const std::string &programPath) {
  std::string config = envOr("XDG_CONFIG_HOME", home() + "/.config");
  if (s.tokenFile.empty())
    s.tokenFile = config + "/qvl/web.token";
  if (s.database.empty())
    s.database = qvl::rec::defaultDatabase();
  if (s.pageDir.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::canonical(programPath, ec);
    if (ec)
      exe = std::filesystem::canonical("/proc/self/exe", ec);
    s.pageDir = (exe.parent_path().parent_path() / "share/qvl/web").string();
  }
}

const char *usageText() {
  return "usage: qvlweb [--listen ADDR:PORT] [--allow-remote] [--db PATH] [--interval MS]\n"
         "              [--token-file PATH] [--page DIR] [--max-streams N]\n"
         "              [--router SOCKET] [--config QVL.INI]\n"
         "       qvlweb --help | --version\n"
         "The dashboard of the devices in QVL.INI: a page, a JSON API (/api/...), an event\n"
         "stream (/events) and Prometheus metrics (/metrics). Listens on 127.0.0.1:8470 by\n"
         "default; another address than loopback needs --allow-remote. Writes and commands\n"
         "need the token kept in $XDG_CONFIG_HOME/qvl/web.token (made on first start).\n"
         "Settings also come from the [Web] section of QVL.INI (Listen, AllowRemote,\n"
         "Database, Interval, TokenFile, Page, MaxStreams, Watch<n>).\n";
}


} // namespace qvl::web
