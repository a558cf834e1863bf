/*
 * Fills RecordSettings from the [Recorder] section of an INI file and gives the defaults for the
 * database path and the site name. readRecorderSection changes only the fields whose keys are
 * present and stops at the first bad key, setting error to "[Recorder] key=value: reason".
 */
#include "services/recorder/settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace qvl::rec {

namespace {
constexpr const char *kSection = "Recorder";
} // namespace

// Digits come first, then an optional unit: "500M" gives 500 × 2^20 = 524288000 bytes. A sign, or
// a space before the unit, makes it fail.
std::optional<uint64_t> parseSize(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data())
    return std::nullopt;
  std::string_view unit = text.substr(static_cast<size_t>(end - text.data()));
  uint64_t scale = unit.empty() || unit == "B" ? 1 : unit == "K" || unit == "k" ? 1ull << 10
                   : unit == "M"               ? 1ull << 20
                   : unit == "G"               ? 1ull << 30
                                               : 0;
  // Zero and unknown units are refused. The cap of 2^50 bytes keeps v * scale from overflowing, so
  // with G the largest v is 2^20.
  if (scale == 0 || v == 0 || v > (1ull << 50) / scale)
    return std::nullopt;
  return v * scale;
}

// XDG_STATE_HOME counts only when it is absolute; otherwise HOME is used, or the working directory
// when HOME is unset or empty.
std::string defaultDatabase() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/')
    return std::string(state) + "/qvl/records.db";
  const char *home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/qvl/records.db";
}

std::string defaultSite() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    return "localhost";
  return host;
}

bool readRecorderSection(const IniFile &ini, RecordSettings &settings, std::string &error) {
  // An absent key leaves the field alone; a present one must lie between low and UINT32_MAX ms
  // (about 49.7 days), MaxAge included.
  auto duration = [&](const char *key, uint64_t low, auto apply) {
    auto text = ini.value(kSection, key);
    if (!text)
      return true;
    auto ms = parseDuration(*text);
    if (!ms || *ms < low || *ms > UINT32_MAX) {
      error = std::string("[Recorder] ") + key + "=" + *text + ": " + errorText(TextError::kBadDuration);
      return false;
    }
    apply(*ms);
    return true;
  };
  if (auto db = ini.value(kSection, "Database"); db && !db->empty())
    settings.database = *db;
  if (auto site = ini.value(kSection, "Site"); site && !site->empty())
    settings.site = *site;
  if (!duration("Every", 10, [&](uint64_t ms) { settings.everyMs = static_cast<uint32_t>(ms); }) ||
      !duration("MaxAge", 1000, [&](uint64_t ms) { settings.retention.maxAgeMs = ms; }) ||
      !duration("ReplyTimeout", 100, [&](uint64_t ms) { settings.replyTimeoutMs = static_cast<uint32_t>(ms); }))
    return false;
  if (auto size = ini.value(kSection, "MaxSize"); size && !size->empty()) {
    auto bytes = parseSize(*size);
    if (!bytes) {
      error = "[Recorder] MaxSize=" + *size + ": a size is a number with K, M or G";
      return false;
    }
    settings.retention.maxBytes = *bytes;
  }
  auto bounds = services::StaleBounds::read(ini, kSection, error);
  if (!bounds) {
    error = "[Recorder] " + error;
    return false;
  }
  settings.stale = std::move(*bounds);
  // Any key longer than "Record" that starts with it in any case counts, so record2 is taken and a
  // bare Record is not.
  for (const std::string &key : ini.keys(kSection)) {
    if (key.size() <= 6 || !equalsNoCase(key.substr(0, 6), "Record"))
      continue;
    std::string text = ini.getString(kSection, key, "", 4096);
    Selection s;
    TextError e = parseSelection(text, s);
    if (e != TextError::kOk) {
      error = "[Recorder] " + key + "=" + text + ": " + errorText(e);
      return false;
    }
    settings.selections.push_back(std::move(s));
  }
  return true;
}

} // namespace qvl::rec
