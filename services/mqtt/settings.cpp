/*
 * Reads the bridge's settings from the ini's [MQTT] section and a few helpers: broker address,
 * publish lists, intervals, allow-list, alarm actions and options, stale bounds and connection
 * tuning. applyIni overwrites only the fields whose key is present, so defaults already in
 * Settings survive, and it stops at the first bad value with why naming the key. The file also
 * reads the password from a file after ownership and mode checks, and lists device numbers from
 * [DeviceN] sections.
 */
#include "services/mqtt/settings.h"

#include "services/alarms/alarm_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/ini.h"
#include "services/mqtt/command_gate.h"

namespace qvl::mqtt {

namespace {

bool parseNumber(const std::string &text, double &out) {
  char *end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // The text must be non-empty and wholly consumed, and errno catches out-of-range values.
  return errno == 0 && end != text.c_str() && *end == '\0';
}

} // namespace

bool parseBroker(const std::string &text, std::string &host, int &port) {
  std::string portText;
  // A bracketed host may contain colons, e.g. "[::1]:1883" gives host ::1 and port 1883; after the
  // bracket only :PORT or nothing may follow.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos)
      return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':')
        return false;
      portText = text.substr(close + 2);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    host = text;
  }
  if (host.empty())
    return false;
  // The port is 0 when none is given.
  port = 0;
  if (!portText.empty()) {
    double p = 0;
    // The port must be a whole number from 1 to 65535; "1883.0" passes and "1883.5" fails.
    if (!parseNumber(portText, p) || p < 1 || p > 65535 || p != static_cast<int>(p))
      return false;
    port = static_cast<int>(p);
  }
  return true;
}

bool validSite(const std::string &site) {
  if (site.empty() || site.size() > 64)
    return false;
  // The site name is refused if it holds a slash, plus, hash, a control byte or DEL.
  return std::none_of(site.begin(), site.end(), [](char c) {
    return c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool applyIni(const IniFile &ini, Settings &s, std::string &why) {
  auto text = [&](const char *key) { return ini.value("MQTT", key); };
  if (auto v = text("Broker"); v && !parseBroker(*v, s.host, s.port)) {
    why = "[MQTT] Broker=" + *v + " is not HOST or HOST:PORT";
    return false;
  }
  if (auto v = text("Site"))
    s.site = *v;
  if (auto v = text("CAFile"))
    s.caFile = *v;
  if (auto v = text("CertFile"))
    s.certFile = *v;
  if (auto v = text("KeyFile"))
    s.keyFile = *v;
  if (auto v = text("Username"))
    s.username = *v;
  if (auto v = text("PasswordFile"))
    s.passwordFile = *v;
  if (auto v = text("Publish"); v && !parsePublishLists(*v, s.publish, why)) {
    why = "[MQTT] Publish: " + why;
    return false;
  }
  // Each interval key goes through parseInterval, so "Every=0.5s" gives 500; unlike publish lists,
  // 0 passes here.
  for (auto [key, target] : {std::pair{"Every", &s.everyMs}, std::pair{"Poll", &s.pollMs}, std::pair{"Timeout", &s.replyTimeoutMs}}) {
    if (auto v = text(key); v && !parseInterval(*v, *target)) {
      why = std::string("[MQTT] ") + key + "=" + *v + " is not an interval";
      return false;
    }
  }
  if (auto v = text("Deadband"); v && (!parseNumber(*v, s.deadband) || s.deadband < 0)) {
    why = "[MQTT] Deadband=" + *v + " is not a number of at least 0";
    return false;
  }
  if (auto v = text("Allow"); v && !CommandGate::parseAllowList(*v, s.allowed, why)) {
    why = "[MQTT] Allow: " + why;
    return false;
  }
  // The recorder's database, unless the bridge is given one of its own.
  if (auto v = ini.value("Recorder", "Database"); v && !v->empty())
    s.database = *v;
  if (auto v = text("Database"); v && !v->empty())
    s.database = *v;
  if (auto v = text("AlarmActions"); v && !parseAlarmActions(*v, s.alarmActions, why)) {
    why = "[MQTT] AlarmActions: " + why;
    return false;
  }
  // maxShelveMs is passed in, then copied back before the result is checked, so the alarm reader
  // starts from the current value.
  alarms::Options alarmOptions;
  alarmOptions.maxShelveMs = s.maxShelveMs;
  bool alarmsRead = alarms::readAlarmOptions(ini, alarmOptions, why);
  s.maxShelveMs = alarmOptions.maxShelveMs;
  if (!alarmsRead)
    return false;
  std::string error;
  std::optional<services::StaleBounds> bounds = services::StaleBounds::read(ini, "MQTT", error);
  if (!bounds) {
    why = "[MQTT] " + error;
    return false;
  }
  s.stale = *bounds;
  if (auto v = text("Keepalive")) {
    double k = 0;
    // Keepalive takes 5 to 65535 seconds; a fraction is truncated, e.g. 30.7 gives 30.
    if (!parseNumber(*v, k) || k < 5 || k > 65535) {
      why = "[MQTT] Keepalive=" + *v + " is not a number of seconds from 5 to 65535";
      return false;
    }
    s.keepaliveS = static_cast<int>(k);
  }
  if (auto v = text("ValuesQos")) {
    if (*v != "0" && *v != "1") {
      why = "[MQTT] ValuesQos=" + *v + " is not 0 or 1";
      return false;
    }
    s.valuesQos = *v == "1" ? 1 : 0;
  }
  return true;
}

bool parseAlarmActions(std::string_view text, std::set<std::string> &out, std::string &why) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    // Words are split at commas, spaces or tabs, and runs of separators leave empty words that are
    // skipped; matching ignores case, and duplicates collapse in the set.
    size_t end = text.find_first_of(", \t", i);
    if (end == std::string_view::npos)
      end = text.size();
    std::string word(text.substr(i, end - i));
    i = end + 1;
    if (word.empty())
      continue;
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word != "acknowledge" && word != "shelve" && word != "unshelve") {
      why = "'" + word + "' is not an alarm action (acknowledge, shelve, unshelve)";
      return false;
    }
    out.insert(word);
  }
  return true;
}

bool readPasswordFile(const std::string &path, std::string &password, std::string &why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot open the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The file must be a regular file owned by the effective user with no group or other permission
  // bits; otherwise it is refused before any read.
  bool fine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!fine)
    why = "the password file " + path + " is not a regular file";
  else if (st.st_uid != ::geteuid()) {
    why = "the password file " + path + " belongs to another user";
    fine = false;
  } else if ((st.st_mode & 077) != 0) {
    why = "the password file " + path + " can be read by others: make it mode 0600";
    fine = false;
  }
  std::string content;
  char buffer[512];
  while (fine) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Reading stops at end of file, on an error, or once more than 4096 bytes are held.
    if (n <= 0 || content.size() > 4096)
      break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!fine)
    return false;
  // Only the first line is kept, e.g. "secret\n" gives "secret", and content is zeroed before it
  // goes out of scope.
  password = content.substr(0, content.find_first_of("\r\n"));
  std::fill(content.begin(), content.end(), '\0');
  if (password.empty()) {
    why = "the password file " + path + " holds no password";
    return false;
  }
  return true;
}

std::vector<int16_t> configuredDevices(const IniFile &ini) {
  std::vector<int16_t> devices;
  for (const std::string &name : ini.sections()) {
    // Section names such as Device3 or device00012 count; the part after Device must be 1 to 5
    // digits worth at most 32767.
    if (name.size() <= 6 || !equalsNoCase(std::string_view(name).substr(0, 6), "Device"))
      continue;
    std::string digits = name.substr(6);
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    long n = std::atol(digits.c_str());
    if (n <= 32767)
      devices.push_back(static_cast<int16_t>(n));
  }
  // Sorted and deduplicated, since Device3 and Device03 both give 3.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  return devices;
}

} // namespace qvl::mqtt
