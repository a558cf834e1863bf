// What `qvlrec record` runs with: the [Recorder] section of QVL.INI, then the command
// line over it.
//
//   [Recorder]
//   Database=/var/lib/qvl/records.db   ; default $XDG_STATE_HOME/qvl/records.db, or postgresql://...
//   Site=hall-2                        ; the site's name in the central history (default the host name)
//   Every=1s                           ; default interval
//   Record1=3:Temp1,Temp2@0.5s         ; Record1, Record2 ... as on the command line
//   Record2=3:30500-30519
//   MaxAge=30d                         ; optional retention by age
//   MaxSize=500M                       ; optional retention by size (K, M, G)
//   ReplyTimeout=10s                   ; a device that answers later is recorded as silent
//   Stale=15000                        ; optional: ms a value may age (default 3 intervals, >= 10 s)
//   Stale3=Temp1:60000,30301:5000      ; optional: a device's channels' own bounds
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "services/recorder/selection.h"
#include "services/common/staleness.h"
#include "services/recorder/store.h"

namespace qvl::rec {

struct RecordSettings {
  std::string database; // a file, or a postgresql:// URI
  std::string site;     // empty: the host name
  uint32_t everyMs = 1000;
  std::optional<uint64_t> forMs;
  std::vector<Selection> selections;
  Retention retention;
  uint32_t replyTimeoutMs = 10000;
  services::StaleBounds stale;
};

// Reads the [Recorder] section; false with a message naming the key at fault.
bool readRecorderSection(const IniFile &ini, RecordSettings &settings, std::string &error);

// "500M", "2G", "64K", or a number of bytes.
std::optional<uint64_t> parseSize(std::string_view text);

// $XDG_STATE_HOME/qvl/records.db, else ~/.local/state/qvl/records.db.
std::string defaultDatabase();

// The site's name when none is set: the host name.
std::string defaultSite();

} // namespace qvl::rec
