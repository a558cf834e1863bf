// The bridge's settings: QVL.INI's [MQTT] section, then the command line over it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/alarms/alarm_settings.h"
#include "services/common/staleness.h"
#include "services/mqtt/publish_list.h"

namespace qvl {
class IniFile;
}

namespace qvl::mqtt {

struct Settings {
  std::string iniPath;
  std::string host = "127.0.0.1";
  int port = 0; // 0: 1883, or 8883 with TLS
  std::string site;
  std::string caFile, certFile, keyFile;
  std::string username, passwordFile;
  std::vector<PublishList> publish; // empty: every named channel of every device
  uint32_t everyMs = 10000;         // publish at least this often
  uint32_t pollMs = 1000;           // read the channels this often (changes show then)
  double deadband = 0;
  std::set<std::string> allowed;    // command keywords; empty: commands are off
  std::string database;             // the recorder's database, for alarm states and the audit trail
  std::set<std::string> alarmActions; // acknowledge, shelve, unshelve; empty: alarm actions are off
  int64_t maxShelveMs = alarms::kDefaultMaxShelveMinutes * 60000; // the longest shelving ([Alarms] MaxShelveMinutes)
  int keepaliveS = 10;
  int valuesQos = 0; // QoS of value messages (0 or 1); alarms and statuses always go with 1
  uint32_t replyTimeoutMs = 10000; // a device that answers later counts as not answering
  services::StaleBounds stale;     // when a value without a good read is stale (Stale, Stale<n>, --stale)
  bool tls() const { return !caFile.empty(); }
  int brokerPort() const { return port != 0 ? port : tls() ? 8883 : 1883; }
};

// Takes the [MQTT] section; false with a reason for a value that does not read.
bool applyIni(const IniFile &ini, Settings &settings, std::string &why);

// Reads "acknowledge,shelve,unshelve" (commas or blanks between words, any subset).
// False with a reason for a word that is not one of them.
bool parseAlarmActions(std::string_view text, std::set<std::string> &out, std::string &why);


// Takes "HOST", "HOST:PORT" or "[V6ADDR]:PORT".
bool parseBroker(const std::string &text, std::string &host, int &port);

// A site is one topic level: not empty, at most 64 characters, none of "/+#" and no
// control character.
bool validSite(const std::string &site);

// Reads the password from the first line of a file that only its owner can read (mode
// 0600 or stricter, owned by this user). False with a reason otherwise.
bool readPasswordFile(const std::string &path, std::string &password, std::string &why);

// The devices QVL.INI configures ([Device<n>] sections), in ascending order.
std::vector<int16_t> configuredDevices(const IniFile &ini);

} // namespace qvl::mqtt
