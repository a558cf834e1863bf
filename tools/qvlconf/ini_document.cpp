#include "tools/qvlconf/ini_document.h"

#include "platform/ini.h"

namespace qvl::tools {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b]))
    ++b;
  while (e > b && blank(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

} // namespace

IniDocument::Line IniDocument::classify(std::string text, std::string end) {
  Line line{std::move(text), std::move(end), Kind::Other, {}};
  std::string_view t = trim(line.text);
  if (t.empty()) {
    line.kind = Kind::Blank;
  } else if (t[0] == ';') {
    line.kind = Kind::Comment;
  } else if (t[0] == '[') {
    size_t close = t.find(']');
    line.kind = Kind::Section;
    line.name = std::string(trim(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1)));
  } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
    line.kind = Kind::Key;
    line.name = std::string(trim(t.substr(0, eq)));
  }
  return line;
}

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      doc.lines_.push_back(classify(std::string(text.substr(pos)), ""));
      break;
    }
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r')
      --end;
    doc.lines_.push_back(
        classify(std::string(text.substr(pos, end - pos)), std::string(text.substr(end, nl + 1 - end))));
    pos = nl + 1;
  }
  // A key line before any section belongs to none: the reader skips it.
  bool inSection = false;
  for (Line &line : doc.lines_) {
    if (line.kind == Kind::Section)
      inSection = true;
    else if (line.kind == Kind::Key && !inSection)
      line.kind = Kind::Other;
  }
  return doc;
}

std::string IniDocument::text() const {
  std::string out;
  for (const Line &line : lines_)
    out += line.text + line.end;
  return out;
}

std::string IniDocument::newline() const {
  for (const Line &line : lines_)
    if (!line.end.empty())
      return line.end;
  return "\n";
}

void IniDocument::sectionRange(std::string_view section, size_t &first, size_t &last) const {
  first = last = std::string::npos;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Kind::Section)
      continue;
    if (first != std::string::npos) {
      last = i;
      return;
    }
    if (equalsNoCase(lines_[i].name, section))
      first = i;
  }
  if (first != std::string::npos)
    last = lines_.size();
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string nl = newline();
  size_t first, last;
  sectionRange(section, first, last);
  if (first == std::string::npos) {
    if (!lines_.empty() && lines_.back().end.empty())
      lines_.back().end = nl; // the last line gets its line ending before more follow
    // Always one blank line before it, which removeIfEmpty takes away again.
    if (!lines_.empty())
      lines_.push_back(classify("", nl));
    lines_.push_back(classify("[" + std::string(section) + "]", nl));
    lines_.push_back(classify(std::string(key) + "=" + std::string(value), nl));
    return;
  }
  size_t after = first; // the line after which a new key goes
  for (size_t i = first + 1; i < last; ++i) {
    if (lines_[i].kind != Kind::Key)
      continue;
    if (equalsNoCase(lines_[i].name, key)) {
      std::string &text = lines_[i].text;
      text = text.substr(0, text.find('=') + 1) + std::string(value);
      return;
    }
    after = i;
  }
  if (lines_[after].end.empty())
    lines_[after].end = nl;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after + 1),
                classify(std::string(key) + "=" + std::string(value), nl));
}

bool IniDocument::unset(std::string_view section, std::string_view key) {
  size_t first, last;
  sectionRange(section, first, last);
  if (first == std::string::npos)
    return false;
  bool removed = false;
  for (size_t i = last; i-- > first + 1;)
    if (lines_[i].kind == Kind::Key && equalsNoCase(lines_[i].name, key)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
  return removed;
}

bool IniDocument::holdsOnly(std::string_view section, std::string_view key) const {
  size_t first, last;
  sectionRange(section, first, last);
  if (first == std::string::npos)
    return false;
  for (size_t i = first + 1; i < last; ++i) {
    const Line &line = lines_[i];
    if (line.kind == Kind::Blank)
      continue;
    if (line.kind != Kind::Key || !equalsNoCase(line.name, key))
      return false;
  }
  return true;
}

bool IniDocument::removeIfEmpty(std::string_view section) {
  size_t first, last;
  sectionRange(section, first, last);
  if (first == std::string::npos)
    return false;
  size_t blanks = first + 1;
  while (blanks < last && lines_[blanks].kind == Kind::Blank)
    ++blanks;
  if (blanks < last)
    return false;
  // A later section of the same name, which the reader never sees now, would take its
  // place.
  for (size_t i = last; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::Section && equalsNoCase(lines_[i].name, section))
      return false;
  // One blank line separates the section from what stands before it: that one goes
  // with it (set adds it with a new section), or, for a section at the top, the blank
  // lines after it. At the end of the file, trailing blank lines go too.
  size_t begin = first, end = first + 1;
  bool blankBefore = begin > 0 && lines_[begin - 1].kind == Kind::Blank;
  if (blankBefore)
    --begin;
  if (last == lines_.size() || !blankBefore)
    end = blanks;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(begin), lines_.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

} // namespace qvl::tools
