/*
 * Turns QVL.INI into one text per device that changes whenever anything its program starts from
 * changes, and vets a QVL.INI before a reload. deviceConfig joins the device's section, the SERQVL
 * section of each type named by a non-empty Module key, and each definition file's content or read
 * error between <path> and </> markers. readForReload reads with a size cap, refuses the file at
 * its first unreadable line, and only then parses it.
 */
#include "router/device_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace qvl::route {

namespace {

// A definition file bigger than this is taken by its size alone.
constexpr size_t kMaxDefinitionBytes = 4u << 20;

std::string_view trim(std::string_view s) {
  // Only space, tab and CR are stripped, because lines are already split at LF; a CRLF file loses
  // its CR here.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole file, or false with errno.
bool readFile(const std::string &path, std::string &text, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  text.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept for the caller's strerror.
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
    // The limit is checked after each read, so a file is refused with EFBIG once the text passes
    // it, at most one buffer beyond the limit.
    if (text.size() > limit) {
      ::close(fd);
      errno = EFBIG;
      return false;
    }
  }
  ::close(fd);
  return true;
}

// A section as key=value lines, in file order (keys as the reader matches them).
void appendSection(std::string &out, const IniFile &ini, const std::string &name) {
  out += "[" + name + "]\n";
  for (const std::string &key : ini.keys(name)) {
    std::string lower = key;
    // Lowercasing makes files that differ only in a key's case give equal texts.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    out += lower + "=" + ini.value(name, key).value_or("") + "\n";
  }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

} // namespace

std::string unreadableLine(std::string_view text) {
  bool inSection = false;
  size_t pos = 0;
  // Using <= also checks a last line that has no newline; after a final newline, it yields one
  // empty line, which is skipped (for "a\n": "a", then "").
  for (size_t number = 1; pos <= text.size(); ++number) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos)
      eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    std::string where = "line " + std::to_string(number) + ": ";
    if (line.find('\0') != std::string_view::npos)
      return where + "a NUL byte";
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos)
        return where + "a section name without ]";
      // Both "[]" and "[  ]" are refused; text after the ] is not looked at.
      if (trim(line.substr(1, close - 1)).empty())
        return where + "a section without a name";
      inSection = true;
      continue;
    }
    if (line.find('=') == std::string_view::npos)
      return where + "neither [section], key=value nor a ; comment";
    if (!inSection)
      return where + "a key before the first section";
    if (trim(line.substr(0, line.find('='))).empty())
      return where + "a value without a key";
  }
  return {};
}

DeviceConfig deviceConfig(const IniFile &ini, const std::string &iniPath, int16_t number) {
  DeviceConfig config;
  std::string section = "Device" + std::to_string(number);
  // Names match without regard to case, so [device3] counts for device 3.
  for (const std::string &name : ini.sections())
    if (equalsNoCase(name, section))
      config.present = true;
  if (!config.present)
    return config;
  appendSection(config.text, ini, section);
  // For "/etc/qvl/QVL.INI" dir is "/etc/qvl/"; with no slash, rfind gives npos, npos + 1 wraps to
  // 0, and dir is empty.
  std::string dir = iniPath.substr(0, iniPath.rfind('/') + 1);
  for (const std::string &key : ini.keys(section)) {
    if (!startsWithNoCase(key, "Module"))
      continue;
    std::string type = ini.value(section, key).value_or("");
    if (type.empty())
      continue;
    std::string serial = "SERQVL." + type;
    appendSection(config.text, ini, serial);
    std::string file = ini.getString(serial, "QVDFile", "", 260);
    if (file.empty())
      continue;
    std::string path = file[0] == '/' ? file : dir + file;
    std::string content;
    config.text += "<" + path + ">\n";
    // A read error goes into the text too, so a file that becomes readable, or fails differently,
    // changes the text.
    if (readFile(path, content, kMaxDefinitionBytes))
      config.text += content;
    else
      config.text += std::string("unreadable: ") + std::strerror(errno);
    config.text += "\n</>\n";
  }
  return config;
}

std::vector<int16_t> configuredDevices(const IniFile &ini) {
  std::vector<int16_t> numbers;
  for (const std::string &name : ini.sections()) {
    // A length of 6 is "Device" alone; more than 11 leaves over five digits, which keeps stol in
    // range.
    if (!startsWithNoCase(name, "Device") || name.size() == 6 || name.size() > 11)
      continue;
    std::string digits = name.substr(6);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    long n = std::stol(digits);
    // The round trip drops leading zeros such as "Device007", and the bound drops "Device32768".
    if (n <= 32767 && std::to_string(n) == digits)
      numbers.push_back(static_cast<int16_t>(n));
  }
  std::sort(numbers.begin(), numbers.end());
  // [Device3] and [device3] yield one number.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

IniRead readForReload(const std::string &iniPath) {
  IniRead read;
  std::string text;
  if (!readFile(iniPath, text, 16u << 20)) {
    read.why = "cannot read " + iniPath + ": " + std::strerror(errno);
    return read;
  }
  // A file with a line the reader would skip is refused whole rather than parsed partly.
  if (std::string why = unreadableLine(text); !why.empty()) {
    read.why = iniPath + " " + why;
    return read;
  }
  read.ini = IniFile::parse(text);
  read.ok = true;
  return read;
}

} // namespace qvl::route
