/*
 * Tells what serqvl would make of an instrument definition file. checkDefinitionText rejects
 * non-text input, parses the INI, and lets serial::readDefinition fill the module and a report of
 * every key read. Checker then adds warnings: unknown sections and keys with suggested spellings,
 * numbered sections the lists never reach, and port, timeout, mode, template and cut-text
 * problems. Checker checks sections and keys first and stops there when the file does not load.
 * describeCheck renders the report, both lists and the warnings, while findMessage and findChannel
 * turn a number or a name into an index.
 */
#include "tools/qvldebug/definition_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "comm/port_path.h"
#include "comm/reply_parser.h"
#include "platform/ini.h"
#include "tools/qvldebug/text_file.h"

namespace qvl::tools {

namespace {

using serial::KeyRead;
using serial::ListEnd;

struct KnownSection {
  const char *prefix; // "Message" matches Message0 ... Message99
  // When set, a name matches as the prefix plus one or two digits (see sectionKind); otherwise the
  // name must equal the prefix.
  bool numbered;
  std::vector<const char *> keys;
};

// Built once on first use; prefixes and keys are compared without regard to case.
const std::vector<KnownSection> &knownSections() {
  static const std::vector<KnownSection> sections = {
      {"COMMUNICATIONS", false, {"PORT", "BAUD", "BITS", "PARITY", "stopbits", "handshake"}},
      {"MODULE", false, {"readmode", "timeout", "persistence", "idletime"}},
      {"Message", true, {"name", "prompt", "parse", "ack"}},
      {"chan", true, {"Message", "mode", "max", "min", "name"}},
  };
  return sections;
}

// Keys that definition files written by the configuration tool carry and the device
// does not read; they are not mistakes.
bool toolKey(const std::string &key) {
  // Such keys are skipped silently, before any spelling suggestion is tried.
  for (const char *k : {"channels", "replylength", "initstring", "units", "init"})
    if (equalsNoCase(key, k))
      return true;
  return false;
}

// Case-insensitive Levenshtein distance kept in a single row. row[j] holds the distance from the
// first i letters of a to the first j letters of b, and diagonal saves the old row[j - 1] before
// it is overwritten. Example: "BUAD" to "BAUD" is 2, from two substitutions.
size_t editDistance(std::string a, std::string b) {
  for (auto *s : {&a, &b})
    for (char &c : *s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      // Deletion, insertion or substitution, whichever is cheapest.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The known name closest to `name`, when it is close enough to be a slip.
std::string nearest(const std::string &name, const std::vector<std::string> &candidates) {
  std::string best;
  // Starting at 3 means only distances 0 to 2 are suggested; on a tie, the earlier candidate is
  // kept.
  size_t bestDistance = 3;
  for (const std::string &c : candidates) {
    size_t d = editDistance(name, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

// The section's kind and number: "Message12" is (Message, 12); unknown: nullptr.
const KnownSection *sectionKind(const std::string &name, int *number) {
  for (const KnownSection &s : knownSections()) {
    std::string prefix = s.prefix;
    if (!s.numbered) {
      if (equalsNoCase(name, prefix))
        return &s;
      continue;
    }
    // Only one or two digits may follow the prefix: "Message7" and "Message99" match, while
    // "Message" and "Message100" do not.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 2 ||
        !equalsNoCase(name.substr(0, prefix.size()), prefix))
      continue;
    std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (digits.size() > 1 && digits[0] == '0')
      continue; // "Message01" is not how the device spells Message1
    *number = std::stoi(digits);
    return &s;
  }
  return nullptr;
}

std::string endReason(ListEnd why, const std::string &section, const char *key) {
  switch (why) {
  case ListEnd::NoSection: return "there is no [" + section + "]";
  case ListEnd::KeyMissing: return "[" + section + "] has no " + key + "=";
  case ListEnd::KeyEmpty: return "[" + section + "] has an empty " + key + "=";
  case ListEnd::EndMarker: return "[" + section + "] " + key + "= holds 65535 in its low 16 bits, which ends the list";
  case ListEnd::Limit: return "all 100 were read (the most a module has)";
  }
  return {};
}

// Returns the first matching read in report order, comparing without regard to case; nullptr if
// the key was never read.
const KeyRead *findKey(const DefinitionCheck &check, const std::string &section, const std::string &key) {
  for (const KeyRead &k : check.report.keys)
    if (equalsNoCase(k.section, section) && equalsNoCase(k.key, key))
      return &k;
  return nullptr;
}

// Empty when the message has no name key or the key had no value in the file.
std::string messageName(const DefinitionCheck &check, size_t k) {
  const KeyRead *name = findKey(check, "Message" + std::to_string(k), "name");
  return name && name->raw ? *name->raw : std::string();
}

class Checker {
public:
  Checker(DefinitionCheck &check, const IniFile &ini) : check_(check), ini_(ini) {}

  void run() {
    // Unknown names are worth reporting even for a file that does not load, but every later step
    // needs a loaded module.
    sectionsAndKeys();
    if (!check_.loads)
      return;
    communications();
    module();
    messages();
    channels();
    cutTexts();
  }

private:
  void warn(Finding f, std::string text) { check_.warnings.push_back(Warning{f, std::move(text)}); }

  void sectionsAndKeys() {
    std::vector<std::string> sectionNames;
    for (const KnownSection &s : knownSections())
      sectionNames.push_back(s.numbered ? std::string(s.prefix) + "0" : s.prefix);
    size_t messages = check_.module.messages.size(), channels = check_.module.channels.size();
    for (const std::string &section : ini_.sections()) {
      int number = -1;
      const KnownSection *kind = sectionKind(section, &number);
      if (kind == nullptr) {
        std::string guess = nearest(section, sectionNames);
        // When no whole name is close, the start of the section (prefix length plus one
        // characters) is compared with each numbered prefix. For example, "chann12" is 3 edits
        // from "chan0", but its first five characters, "chann", are 1 edit from "chan", giving
        // "chan<n>".
        if (guess.empty())
          for (const KnownSection &s : knownSections())
            if (s.numbered && section.size() > 0 &&
                editDistance(section.substr(0, std::min(section.size(), std::string(s.prefix).size() + 1)), s.prefix) <=
                    2)
              guess = std::string(s.prefix) + "<n>";
        warn(Finding::UnknownSection, "[" + section + "] is not a section the device reads" +
                                          (guess.empty() ? std::string() : " (did you mean [" + guess + "]?)"));
        continue;
      }
      if (check_.loads && kind->numbered) {
        bool isMessage = std::string(kind->prefix) == "Message";
        size_t count = isMessage ? messages : channels;
        ListEnd why = isMessage ? check_.report.messagesEnd : check_.report.channelsEnd;
        // The section that ended the list counts too, unless it ends it on purpose.
        bool unread = static_cast<size_t>(number) > count || (static_cast<size_t>(number) == count &&
                                                              (why == ListEnd::KeyMissing || why == ListEnd::KeyEmpty));
        // Example: three messages were read, and the list ended because [Message3] has no name=.
        // Then [Message3] and any [Message5] are reported. If the list instead ended at an end
        // marker, [Message3] is not reported. When all 100 were read, no number reaches the count.
        if (unread)
          warn(Finding::ListEndsEarly,
               "[" + section + "] is never read: the " + (isMessage ? "messages" : "channels") + " end at " +
                   (isMessage ? "Message" : "chan") + std::to_string(count) + " because " +
                   endReason(why, std::string(kind->prefix) + std::to_string(count), isMessage ? "name" : "Message"));
      }
      std::vector<std::string> keyNames(kind->keys.begin(), kind->keys.end());
      std::vector<std::string> seen;
      // A known key seen twice is flagged because only its first value is read; unknown keys are
      // not tracked for repeats.
      for (const std::string &key : ini_.keys(section)) {
        bool known =
            std::any_of(keyNames.begin(), keyNames.end(), [&](const std::string &k) { return equalsNoCase(k, key); });
        if (known) {
          if (std::any_of(seen.begin(), seen.end(), [&](const std::string &k) { return equalsNoCase(k, key); }))
            warn(Finding::UnknownKey, "[" + section + "] " + key + "= appears again; only the first is read");
          seen.push_back(key);
          continue;
        }
        if (toolKey(key))
          continue;
        std::string guess = nearest(key, keyNames);
        warn(Finding::UnknownKey, "[" + section + "] " + key + "= is not a key the device reads" +
                                      (guess.empty() ? std::string() : " (did you mean " + guess + "?)"));
      }
    }
  }

  void communications() {
    const CommSettings &s = check_.module.settings;
    // A raw value means the file itself says 0; no raw value means BAUD was missing and fell back
    // to 0.
    if (s.baud == 0)
      warn(Finding::NoBaud, findKey(check_, "COMMUNICATIONS", "BAUD")->raw
                                ? "BAUD is 0: no port takes that rate, so the module cannot start"
                                : "BAUD is missing and reads 0: no port takes that rate, so the module cannot start");
    // PORT 0 gets no further port checks.
    if (s.port == 0)
      return;
    if (s.port < 1 || s.port > 23) {
      warn(Finding::PortOutOfRange, "PORT=" + std::to_string(s.port) + " names no port the device has (COM1 to COM23)");
      return;
    }
    std::string path = comm::portPath(s.port);
    comm::GatewayAddress gateway;
    // A COM link that names a network gateway has nothing to look for on this machine; only a
    // plain path goes on to stat.
    switch (comm::gatewayOf(path, gateway)) {
    case comm::GatewayText::Valid:
      return; // a serial gateway on the network: nothing on this machine to look for
    case comm::GatewayText::Malformed:
      warn(Finding::PortMissing,
           "COM" + std::to_string(s.port) + " is " + path + ", a link to a serial gateway address that cannot be read");
      return;
    case comm::GatewayText::NotGateway:
      break;
    }
    struct stat st {};
    // stat follows links, and lstat does not. If stat fails but lstat succeeds, a link exists
    // whose target is gone; if both fail, nothing is there.
    if (::stat(path.c_str(), &st) != 0) {
      struct stat link {};
      bool dangling = ::lstat(path.c_str(), &link) == 0;
      warn(Finding::PortMissing, "COM" + std::to_string(s.port) + " is " + path +
                                     (dangling ? ", a link to nothing that exists now" : ", which does not exist now"));
    }
  }

  void module() {
    const serial::InstrumentModule &m = check_.module;
    for (const char *key : {"timeout", "idletime"}) {
      const KeyRead *k = findKey(check_, "MODULE", key);
      // Reads the file's own text, because the module keeps only 16 bits. For example,
      // timeout=70000 is kept as 4464, and -1 is kept as 65535.
      int32_t file = leadingInteger(k && k->raw ? *k->raw : "0");
      if (file < 0 || file > 65535)
        warn(Finding::NumberWrapped, std::string(key) + "=" + std::to_string(file) +
                                         " is outside 0 to 65535 and is kept as " +
                                         std::to_string(static_cast<uint16_t>(file)) + " ms");
    }
    bool anyParse = std::any_of(m.messages.begin(), m.messages.end(), [](auto &msg) { return msg.parse.has_value(); });
    if (m.timeout == 0 && anyParse)
      warn(Finding::ZeroTimeout, "timeout is 0: a reply must be complete at the first look, so exchanges that read a "
                                 "reply fail (set [MODULE] timeout= to the ms the instrument needs)");
    // Background reading polls Message1, while Message0 is only sent at start-up, so fewer than
    // two messages leaves nothing to poll.
    if (m.background() && m.messages.size() < 2)
      warn(Finding::NothingToPoll, "readmode is nonzero but there is no Message1 to poll");
  }

  void messages() {
    for (size_t k = 0; k < check_.module.messages.size(); ++k) {
      const serial::InstrumentMessage &msg = check_.module.messages[k];
      if (!msg.parse)
        continue;
      // templateFault returns npos for a well-formed template. The offset is 0-based and is shown
      // 1-based, with up to 8 characters from that point.
      size_t at = comm::templateFault(*msg.parse);
      if (at != std::string::npos)
        warn(Finding::BadTemplate, "[Message" + std::to_string(k) + "] parse has a malformed step at character " +
                                       std::to_string(at + 1) + " (\"" + msg.parse->substr(at, 8) +
                                       "...\"): the reply fails with 32001 there and READ gives 105");
    }
  }

  void channels() {
    const serial::InstrumentModule &m = check_.module;
    for (size_t c = 0; c < m.channels.size(); ++c) {
      const serial::InstrumentChannel &ch = m.channels[c];
      std::string who = "[chan" + std::to_string(c) + "]" + (ch.name.empty() ? "" : " " + ch.name);
      const int32_t mode = static_cast<int32_t>(ch.mode);
      // A mode outside 0 to 5 is still checked below, since it acts as disabled.
      if (mode < 0 || mode > 5)
        warn(Finding::BadMode,
             who + ": mode=" + std::to_string(mode) + " is not a mode (0 to 5) and acts as 0 (disabled)");
      // Skipped before the message check, so a local channel may name any message, even one that
      // does not exist.
      if (ch.mode == serial::Mode::Local)
        continue; // local values never need an exchange
      // Both a negative index and one past the end count as a missing message.
      const serial::InstrumentMessage *msg = ch.message >= 0 && static_cast<size_t>(ch.message) < m.messages.size()
                                                 ? &m.messages[static_cast<size_t>(ch.message)]
                                                 : nullptr;
      if (msg == nullptr) {
        warn(Finding::NoSuchMessage, who + " names Message" + std::to_string(ch.message) +
                                         ", which the module does not have (" + std::to_string(m.messages.size()) +
                                         " messages)");
        continue;
      }
      if (serial::isInputMode(ch.mode) && !msg->parse)
        warn(Finding::NoParse, who + " is an input read through Message" + std::to_string(ch.message) +
                                   ", which has no parse: its value never arrives");
    }
  }

  void cutTexts() {
    // A text key is reported only when the file's value is longer than the number of characters
    // the device keeps.
    for (const KeyRead &k : check_.report.keys)
      if (k.kind == KeyRead::Kind::Text && k.raw && k.raw->size() > k.cut)
        warn(Finding::TextCut, "[" + k.section + "] " + k.key + "=\"" + *k.raw + "\" is cut to \"" + k.used + "\" (" +
                                   std::to_string(k.cut) + " characters)");
  }

  DefinitionCheck &check_;
  const IniFile &ini_;
};

// Pads with blanks to the given width and never truncates a longer string.
std::string pad(std::string s, size_t width) {
  if (s.size() < width)
    s.append(width - s.size(), ' ');
  return s;
}

} // namespace

const char *findingName(Finding finding) {
  switch (finding) {
  case Finding::Unreadable: return "unreadable";
  case Finding::NoPort: return "no-port";
  case Finding::UnknownKey: return "unknown-key";
  case Finding::UnknownSection: return "unknown-section";
  case Finding::ListEndsEarly: return "list-ends-early";
  case Finding::NoBaud: return "no-baud";
  case Finding::PortOutOfRange: return "port-out-of-range";
  case Finding::PortMissing: return "port-missing";
  case Finding::NoParse: return "no-parse";
  case Finding::NoSuchMessage: return "no-such-message";
  case Finding::BadTemplate: return "bad-template";
  case Finding::BadMode: return "bad-mode";
  case Finding::TextCut: return "text-cut";
  case Finding::NumberWrapped: return "number-wrapped";
  case Finding::ZeroTimeout: return "zero-timeout";
  case Finding::NothingToPoll: return "nothing-to-poll";
  }
  return "?";
}

bool DefinitionCheck::has(Finding finding) const {
  return std::any_of(warnings.begin(), warnings.end(), [&](const Warning &w) { return w.finding == finding; });
}

// For an unreadable file, Checker is not run, and the result carries just the path and one
// Unreadable warning.
DefinitionCheck checkDefinition(const std::string &path) {
  TextFile file = readTextFile(path);
  if (file.ok())
    return checkDefinitionText(path, file.text);
  DefinitionCheck check;
  check.path = path;
  check.warnings.push_back(Warning{Finding::Unreadable, file.error});
  return check;
}

DefinitionCheck checkDefinitionText(const std::string &path, const std::string &text) {
  DefinitionCheck check;
  check.path = path;
  if (std::string why = notTextMessage(path, text); !why.empty()) {
    check.warnings.push_back(Warning{Finding::Unreadable, why});
    return check;
  }
  IniFile ini = IniFile::parse(text);
  // On success, the message flags are initialised before any check, so describeCheck can see
  // write-only messages.
  check.loads = serial::readDefinition(ini, check.module, &check.report);
  if (check.loads) {
    serial::initialiseMessageFlags(check.module);
  } else {
    // A load failure is reported as NoPort. Its text depends on whether PORT= was present, and so
    // ended the file with 65535 in its low 16 bits, or absent.
    const KeyRead *port = findKey(check, "COMMUNICATIONS", "PORT");
    check.warnings.push_back(Warning{
        Finding::NoPort,
        port && port->raw
            ? "[COMMUNICATIONS] PORT=" + *port->raw + " holds 65535 in its low 16 bits: serqvl does not load this file"
            : "[COMMUNICATIONS] has no PORT=: serqvl does not load this file (\"Cannot load\")"});
  }
  Checker(check, ini).run();
  return check;
}

// Text made only of digits is an index, at most three digits long and below the message count,
// which also keeps stoi from overflowing. Any other text is matched against the messages' name
// keys without regard to case. Returns -1 when nothing matches.
int findMessage(const DefinitionCheck &check, const std::string &which) {
  size_t count = check.module.messages.size();
  if (!which.empty() &&
      std::all_of(which.begin(), which.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return which.size() <= 3 && static_cast<size_t>(std::stoi(which)) < count ? std::stoi(which) : -1;
  for (size_t k = 0; k < count; ++k)
    if (equalsNoCase(messageName(check, k), which))
      return static_cast<int>(k);
  return -1;
}

int findChannel(const serial::InstrumentModule &module, const std::string &which) {
  size_t count = module.channels.size();
  if (!which.empty() &&
      std::all_of(which.begin(), which.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return which.size() <= 3 && static_cast<size_t>(std::stoi(which)) < count ? std::stoi(which) : -1;
  // Channels without a name are never matched, so an empty name cannot select one.
  for (size_t c = 0; c < count; ++c)
    if (!module.channels[c].name.empty() && equalsNoCase(module.channels[c].name, which))
      return static_cast<int>(c);
  return -1;
}

std::string describeCheck(const DefinitionCheck &check) {
  std::string out = check.path + "\n";
  std::string section;
  // The reads that found the end of a list are told by the list's end line.
  const std::string messagesEnd = "Message" + std::to_string(check.module.messages.size());
  const std::string channelsEnd = "chan" + std::to_string(check.module.channels.size());
  for (const KeyRead &k : check.report.keys) {
    // Skipped only when the file loads; otherwise those reads are the only place the failure
    // shows.
    if (check.loads && (equalsNoCase(k.section, messagesEnd) || equalsNoCase(k.section, channelsEnd)))
      continue;
    // A header is printed each time the section changes, so reads from one section must come
    // together in the report to be grouped under one header.
    if (!equalsNoCase(k.section, section)) {
      section = k.section;
      out += "[" + section + "]";
      if (section.rfind("Message", 0) == 0 && k.key == "name" && k.raw && !k.raw->empty())
        out += " " + *k.raw;
      out += "\n";
    }
    // A presence read produces only the section header, with no key line.
    if (k.kind == KeyRead::Kind::Presence)
      continue;
    std::string line =
        "  " + pad(k.key, 12) + "= " + (k.kind == KeyRead::Kind::Text && k.used.empty() ? "(none)" : k.used);
    std::string note;
    // An absent key shows its default; an integer whose text differs from the value used shows the
    // text; a text key always shows how many characters are kept.
    if (!k.raw)
      note = "absent: " + (k.fallback.empty() ? std::string("none") : "default " + k.fallback);
    else if (k.kind == KeyRead::Kind::Integer && *k.raw != k.used)
      note = "file says \"" + *k.raw + "\"";
    if (k.kind == KeyRead::Kind::Text) {
      if (k.raw && k.raw->size() > k.cut)
        note = "cut from " + std::to_string(k.raw->size()) + " characters";
      note += std::string(note.empty() ? "" : ", ") + "keeps " + std::to_string(k.cut);
    }
    // Notes line up at column 44 after padding; a longer line just pushes its note to the right.
    out += (note.empty() ? line : pad(line, 44) + "  (" + note + ")") + "\n";
  }
  if (!check.loads) {
    out += "does not load\n";
  } else {
    const serial::InstrumentModule &m = check.module;
    size_t messages = m.messages.size(), channels = m.channels.size();
    out += "messages: " + std::to_string(messages) + "; the list ends at Message" + std::to_string(messages) + ": " +
           endReason(check.report.messagesEnd, "Message" + std::to_string(messages), "name") + "\n";
    for (size_t k = 0; k < messages; ++k) {
      const serial::InstrumentMessage &msg = m.messages[k];
      out += "  Message" + std::to_string(k) + " " + messageName(check, k) + ":" + (msg.prompt ? " prompt" : "") +
             (msg.parse ? " parse" : "") + (msg.ack ? " ack" : "") +
             (k == 0                                                ? "  (sent once at start-up)"
              : (msg.flags & serial::InstrumentMessage::kWriteOnly) ? "  (write-only)"
                                                                    : "") +
             "\n";
    }
    out += "channels: " + std::to_string(channels) + "; the list ends at chan" + std::to_string(channels) + ": " +
           endReason(check.report.channelsEnd, "chan" + std::to_string(channels), "Message") + "\n";
    // Indexed by mode for modes 0 to 5; any other mode is printed as its number.
    static const char *kModes[] = {"none", "analogue in", "analogue out", "digital in", "digital out", "local value"};
    for (size_t c = 0; c < channels; ++c) {
      const serial::InstrumentChannel &ch = m.channels[c];
      const int32_t mode = static_cast<int32_t>(ch.mode);
      out += "  chan" + std::to_string(c) + " " + (ch.name.empty() ? "(no name)" : ch.name) + ": " +
             (mode >= 0 && mode <= 5 ? kModes[mode] : "mode " + std::to_string(mode)) + " through Message" +
             std::to_string(ch.message) + "\n";
    }
    out += std::string("reading: ") + (m.background() ? "polled in the background" : "on demand") +
           (m.hold() ? ", hold mode (keeps its port and polls Message1 over and over)" : "") + "\n";
  }
  for (const Warning &w : check.warnings)
    out += std::string("warning [") + findingName(w.finding) + "]: " + w.text + "\n";
  // The summary counts warnings only for a file that loads; a file that does not load just says
  // so.
  out += check.loads ? (check.warnings.empty() ? "loads; no warnings\n"
                                               : "loads; " + std::to_string(check.warnings.size()) + " warning(s)\n")
                     : "would not load\n";
  return out;
}

} // namespace qvl::tools
