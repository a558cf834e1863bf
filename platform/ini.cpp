/*
 * Parses INI text into an ordered list of sections, each holding its key/value entries in file
 * order, and answers lookups with ASCII case-insensitive matching. parse reads the text line by
 * line. tryLoad reads a whole file into memory and passes it to parse, and load turns a failed
 * read into an empty result. Every lookup goes through find, which returns the first section with
 * a matching name, and then takes the first matching key in it. A later section with the same name
 * is kept, but it is listed only by its first spelling and never searched.
 */
#include "platform/ini.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qvl {

namespace {

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
    ++b;
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
    --e;
  return s.substr(b, e - b);
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

} // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

int compareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared as unsigned, so bytes above 127 sort after ASCII, and a prefix sorts
    // first: "ab" against "ABC" gives -1.
    unsigned char x = static_cast<unsigned char>(lower(a[i]));
    unsigned char y = static_cast<unsigned char>(lower(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

IniFile IniFile::parse(std::string_view text) {
  IniFile ini;
  Section *current = nullptr;
  size_t pos = 0;
  // The test is <= so that a last line with no line feed is still read: for "a=1", eol becomes 3
  // and pos becomes 4, which ends the loop.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos)
      eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header with no ']' takes the rest of the line as its name: "[Dev" gives "Dev".
      std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      ini.sections_.push_back(Section{std::string(name), {}});
      current = &ini.sections_.back();
      continue;
    }
    size_t eq = line.find('=');
    // Lines before the first header and lines with no '=' are dropped.
    if (current == nullptr || eq == std::string_view::npos)
      continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // One pair of quotes is removed, after trimming: "\"a b\"" gives "a b". A lone quote character
    // stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    current->entries.push_back(Entry{std::string(key), std::string(value)});
  }
  return ini;
}

IniFile IniFile::load(const std::string &path) { return tryLoad(path).value_or(IniFile{}); }

std::optional<IniFile> IniFile::tryLoad(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) { // a directory, an I/O error
      // errno is saved around close so that the caller sees the error from the read.
      int e = errno;
      ::close(fd);
      errno = e;
      return std::nullopt;
    }
    break;
  }
  ::close(fd);
  return parse(text);
}

const IniFile::Section *IniFile::find(std::string_view section) const {
  for (const Section &s : sections_)
    if (equalsNoCase(s.name, section))
      return &s;
  return nullptr;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
  const Section *s = find(section);
  if (s == nullptr)
    return std::nullopt;
  for (const Entry &e : s->entries)
    if (equalsNoCase(e.key, key))
      return e.value;
  return std::nullopt;
}

std::string IniFile::getString(std::string_view section, std::string_view key, std::string_view def,
                               size_t size) const {
  // This check comes first because size - 1 would wrap around for a size of 0.
  if (size == 0)
    return {};
  std::optional<std::string> v = value(section, key);
  std::string out = v ? *v : std::string(trim(def));
  // With a size of 5, "abcdef" becomes "abcd", which leaves room for a terminator in the caller's
  // buffer.
  if (out.size() > size - 1)
    out.resize(size - 1);
  return out;
}

int32_t leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+'))
    negative = s[i++] == '-';
  int64_t n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
    n = std::min<int64_t>(n * 10 + (s[i] - '0'), int64_t{1} << 31);
  n = negative ? -n : n;
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

int32_t IniFile::getInt(std::string_view section, std::string_view key, int32_t def) const {
  std::optional<std::string> v = value(section, key);
  return v ? leadingInteger(*v) : def;
}

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> names;
  for (const Section &s : sections_) {
    bool seen = false;
    for (const std::string &n : names)
      seen = seen || equalsNoCase(n, s.name);
    if (!seen)
      names.push_back(s.name);
  }
  return names;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
  std::vector<std::string> names;
  // Only the keys of the first matching section are listed.
  if (const Section *s = find(section))
    for (const Entry &e : s->entries)
      names.push_back(e.key);
  return names;
}

} // namespace qvl
