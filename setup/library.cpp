#include "setup/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/ini.h"
#include "platform/write_all.h"
#include "setup/lock_holders.h"
#include "setup/setup_file.h"

namespace qvl::setup {

namespace {

constexpr int kDefineAttempts = 5;
// The room for a channel's definition from SHOW when saving, and when finding a monitor
// channel by its name.
constexpr size_t kShowReplyMax = 98, kFoundReplyMax = 118;

void copyText(char *to, size_t room, const std::string &text) {
  std::memset(to, 0, room);
  std::memcpy(to, text.data(), std::min(text.size(), room - 1));
}

// The whole text of a setup file; false when it is not a regular file or cannot be
// read to its end (a directory, a read error).
bool readFile(const std::string &path, std::string &text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st {};
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  text.clear();
  char buffer[8192];
  while (read) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      read = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return read;
}

bool sameChannel(const SetupChannel &a, int16_t device, int16_t channel) {
  return a.device == device && a.channel == channel;
}

// A channel's definition as a setup file keeps it: the full number and the attributes in
// the device's order, one blank between, whatever echo and separator the reply had.
// Empty when the reply is not a SHOW reply.
std::string definitionOf(RouterAccess &router, int16_t device, const Answer &answer, int16_t &rc) {
  rc = 0;
  client::Shown shown;
  if (answer.outcome != 0 || (rc = readAnswer(router, device, answer.text, client::showReply, shown)) != 0)
    return "";
  client::ReplyForm form;
  router.form(device, false, form);
  std::vector<std::string> words = client::replyWords(answer.text, form.separator);
  auto at = std::find(words.begin(), words.end(), shown.channel);
  std::string definition;
  for (; at != words.end(); ++at)
    definition += (definition.empty() ? "" : " ") + *at;
  return definition;
}

} // namespace

int Library::find(const std::string &name) const {
  for (int row = 0; row < kRows; ++row)
    if (t_.rows[row].name[0] != '\0' && equalsNoCase(t_.rows[row].name, name))
      return row;
  return -1;
}

Library::RowUse Library::summaryOf(int row) const {
  const RowStates &s = t_.states[row];
  switch (s.setup) {
  case SetupState::kConfiguring: return RowUse::kConfiguring;
  case SetupState::kToUnload: return RowUse::kToUnload;
  case SetupState::kNone: break;
  }
  bool plain = false, allowing = false;
  for (LockState l : s.locks) {
    plain = plain || l == LockState::kLocked;
    allowing = allowing || l == LockState::kAllowsConfiguring || l == LockState::kReconfigured;
  }
  return plain ? RowUse::kLocked : allowing ? RowUse::kAllowsConfiguring : RowUse::kUnused;
}

void Library::changed(int row) {
  ++t_.generation[row];
  local_[row].held = true;
  local_[row].generation = t_.generation[row];
  t_.rows[row].count = static_cast<int16_t>(local_[row].channels.size());
}

bool Library::insert(int row, const SetupChannel &entry) {
  std::vector<SetupChannel> &list = local_[row].channels;
  auto at = std::lower_bound(list.begin(), list.end(), entry, [](const SetupChannel &a, const SetupChannel &b) {
    return a.device != b.device ? a.device < b.device : a.channel < b.channel;
  });
  if (at != list.end() && sameChannel(*at, entry.device, entry.channel))
    return false;
  list.insert(at, entry);
  return true;
}

int16_t Library::ensure(int row) { return holds(row) ? 0 : rebuild(row); }

int16_t Library::rebuild(int row) {
  Local &l = local_[row];
  l.channels.clear();
  l.held = false;
  std::string text;
  if (t_.rows[row].fileSpec[0] == '\0' || !readFile(t_.rows[row].fileSpec, text)) {
    // A setup that was never saved has no file to read its channels from: only the
    // process that made it knows them (55 elsewhere, as for any list not to be had).
    bool noFile = t_.rows[row].fileSpec[0] == '\0';
    l.held = noFile && t_.rows[row].count == 0;
    l.generation = t_.generation[row];
    return l.held ? 0 : noFile ? QVS_NO_MEMORY : QVS_FILE_ERROR;
  }
  bool opened = false;
  for (const std::string &line : splitLines(text)) {
    std::optional<SetupChannel> entry = parseChannelLine(line);
    if (!entry)
      continue;
    if (entry->kind == 'N') {
      // The monitor channel's number is found by its name on the device.
      if (!opened) {
        if (int16_t rc = router_.open(); rc != 0)
          return rc;
        opened = true;
      }
      Answer answer;
      int16_t rc = router_.ask(entry->device, std::string("SHO ") + entry->name, answer);
      std::string definition;
      if (rc == 0)
        definition = definitionOf(router_, entry->device, answer, rc).substr(0, kFoundReplyMax);
      // A reply that is not a definition (the name is gone) leaves the channel out.
      if (rc != 0 && rc != QVS_DEVICE_ERROR) {
        router_.close();
        return rc;
      }
      std::optional<SetupChannel> shown = parseChannelLine("N " + definition);
      if (!shown || shown->channel < 0)
        continue;
      entry->channel = shown->channel;
    }
    insert(row, *entry);
  }
  if (opened)
    router_.close();
  l.held = true;
  l.generation = t_.generation[row];
  t_.rows[row].count = static_cast<int16_t>(l.channels.size());
  return 0;
}

int16_t Library::unload(int row) {
  if (t_.rows[row].count > 0 || (local_[row].held && !local_[row].channels.empty())) {
    if (int16_t rc = ensure(row); rc != 0)
      return rc;
    bool monitors = std::any_of(local_[row].channels.begin(), local_[row].channels.end(),
                                [](const SetupChannel &e) { return e.kind == 'N'; });
    if (monitors) {
      if (int16_t rc = router_.open(); rc != 0)
        return rc;
      for (const SetupChannel &e : local_[row].channels)
        if (e.kind == 'N')
          releaseMonitor(e.device, e.channel);
      router_.close();
    }
  }
  clearRow(row);
  return 0;
}

void Library::clearRow(int row) {
  local_[row] = Local{};
  std::memset(&t_.rows[row], 0, sizeof t_.rows[row]);
  t_.states[row] = RowStates{};
  std::memset(t_.holders[row], 0, sizeof t_.holders[row]);
  ++t_.generation[row];
}

int16_t Library::takeRow(int &row) {
  for (int r = 0; r < kRows; ++r)
    if (t_.states[r].setup == SetupState::kToUnload)
      unload(r);
  // Locked setups must be known here for the ownership rule.
  for (int r = 0; r < kRows; ++r)
    if (t_.states[r].anyLock() && !holds(r))
      rebuild(r);
  for (int r = 0; r < kRows; ++r) {
    if (!inUse(r)) {
      if (t_.rows[r].name[0] != '\0')
        unload(r);
      clearRow(r);
      row = r;
      return 0;
    }
  }
  return QVS_NO_ROOM;
}

bool Library::known(int row) {
  local_[row].readFailure = 0;
  if (holds(row))
    return true;
  // A setup changed since it was loaded or saved (a channel added or removed while
  // partitioning) may hold channels its file lacks: only the process that changed it
  // knows them.
  if (t_.rows[row].modified != 0)
    return false;
  local_[row].readFailure = rebuild(row);
  return local_[row].readFailure == 0;
}

int Library::ownerOf(int changing, int16_t device, int16_t channel) {
  for (int r = 0; r < kRows; ++r) {
    if (r == changing || !inUse(r))
      continue;
    // A setup another process loaded is read from its file before it is judged, so a
    // setup that lacks the channel is never unloaded for it; only one whose list cannot
    // be had (never saved, a file that cannot be read, changed since) counts as owner.
    bool absent = known(r) && std::none_of(local_[r].channels.begin(), local_[r].channels.end(),
                                           [&](const SetupChannel &e) { return sameChannel(e, device, channel); });
    if (!absent)
      return r;
  }
  return -1;
}

int16_t Library::mayTake(int changing, int16_t device, int16_t channel) {
  int r = ownerOf(changing, device, channel);
  if (r < 0)
    return 0;
  if (t_.states[r].anyLock())
    return QVS_LOCKED;
  // A setup made by partitioning in another process and never saved: its channels are
  // known only there, so it cannot be unloaded from here (its monitor channels could
  // not be given back).
  if (!holds(r) && t_.rows[r].fileSpec[0] == '\0' && t_.rows[r].count > 0)
    return QVS_NO_MEMORY;
  // Nor one whose list cannot be read here (its file unreadable, a router error asking
  // for its monitor channels): unloading it would need that list. The change is refused
  // at once, rather than after one more read for each channel it gives.
  if (local_[r].readFailure != 0)
    return local_[r].readFailure;
  return 0;
}

int16_t Library::owner(int changing, int16_t device, int16_t channel) {
  if (int16_t rc = mayTake(changing, device, channel); rc != 0)
    return rc;
  int r = ownerOf(changing, device, channel);
  // An owner that cannot be unloaded refuses the change: a channel never has two.
  return r < 0 ? 0 : unload(r);
}

int16_t Library::defineLine(int16_t device, const std::string &line, std::vector<bool> &errorsRead) {
  Answer answer;
  if (device >= 0 && static_cast<size_t>(device) >= errorsRead.size())
    errorsRead.resize(static_cast<size_t>(device) + 1, false);
  if (device >= 0 && !errorsRead[static_cast<size_t>(device)]) {
    errorsRead[static_cast<size_t>(device)] = true;
    if (int16_t rc = router_.ask(device, "ERR", answer); rc != 0)
      return rc;
  }
  for (int attempt = 0; attempt < kDefineAttempts; ++attempt) {
    // DEFINE wants no reply: REPORT, asked right after it, tells its outcome.
    int16_t rc = router_.send(device, "DEF" + line.substr(1));
    if (rc == 0)
      rc = router_.ask(device, "rep", answer);
    if (rc != 0)
      return rc;
    // A reply that gives no outcome counts as a failure, never as success.
    int reported = -1;
    rc = answer.outcome == 0 ? readAnswer(router_, device, answer.text, client::reportReply, reported) : QVS_DEVICE_ERROR;
    if (rc != 0 && rc != QVS_DEVICE_ERROR)
      return rc;
    if (rc == 0 && reported == 0)
      return 0;
  }
  return QVS_DEVICE_ERROR;
}

int16_t Library::loadLines(int row, const std::vector<std::string> &lines) {
  // The whole file is checked before anything reaches a device: a damaged channel line,
  // or a channel whose owner cannot give it up, refuses the load with nothing defined.
  struct Planned {
    std::string line;
    SetupChannel entry;
  };
  std::vector<Planned> planned;
  for (const std::string &line : lines) {
    if (line.empty())
      continue;
    if (line[0] == 'D') {
      copyText(t_.rows[row].description, sizeof t_.rows[row].description, line.size() > 2 ? line.substr(2) : "");
      continue;
    }
    std::optional<SetupChannel> entry = parseChannelLine(line);
    if (!entry) {
      if (isChannelKind(line[0]))
        return QVS_FILE_ERROR;
      continue;
    }
    // A monitor channel is allocated afresh, so it has no owner to ask yet.
    if (entry->kind != 'N')
      if (int16_t rc = mayTake(row, entry->device, entry->channel); rc != 0)
        return rc;
    planned.push_back({line, *entry});
  }
  std::vector<bool> errorsRead;
  for (Planned &p : planned) {
    std::string &line = p.line;
    SetupChannel *entry = &p.entry;
    if (entry->kind == 'N') {
      int16_t channel = 0;
      if (int16_t rc = allocateMonitor(entry->device, channel); rc != 0)
        return rc;
      entry->channel = channel;
      size_t refLength = entry->device < 10 ? 5 : 6;
      line.replace(2, std::min(refLength, line.size() - 2), reference(entry->device, channel));
      if (std::strcmp(entry->name, "") == 0)
        copyText(entry->name, sizeof entry->name, reference(entry->device, channel));
    }
    if (int16_t rc = owner(row, entry->device, entry->channel); rc != 0)
      return rc;
    if (!insert(row, *entry))
      continue;
    changed(row);
    if (entry->kind == 'U')
      continue;
    if (int16_t rc = defineLine(entry->device, line, errorsRead); rc != 0)
      return rc;
  }
  return 0;
}

int16_t Library::load(const std::string &fileSpec, std::string &name, bool forConfiguring) {
  if (t_.partitioning)
    return QVS_PARTITIONING;
  name = setupName(fileSpec);
  if (int row = find(name); row >= 0) {
    ensure(row);
    if (forConfiguring) {
      if (summaryOf(row) == RowUse::kLocked)
        return QVS_LOCKED;
      t_.states[row].setup = SetupState::kConfiguring;
      return QVS_ALREADY_LOADED;
    }
    return t_.states[row].setup == SetupState::kConfiguring ? QVS_CONFIGURING : QVS_ALREADY_LOADED;
  }
  int row = -1;
  if (int16_t rc = takeRow(row); rc != 0)
    return rc;
  copyText(t_.rows[row].name, sizeof t_.rows[row].name, name);
  std::string text;
  if (!readFile(fileSpec, text)) {
    unload(row);
    return QVS_FILE_ERROR;
  }
  local_[row].held = true;
  local_[row].generation = t_.generation[row];
  int16_t rc = router_.open();
  if (rc == 0) {
    rc = loadLines(row, splitLines(text));
    router_.close();
  }
  if (rc != 0) {
    unload(row);
    return rc;
  }
  char full[PATH_MAX];
  copyText(t_.rows[row].fileSpec, sizeof t_.rows[row].fileSpec,
           ::realpath(fileSpec.c_str(), full) ? std::string(full) : fileSpec);
  if (forConfiguring)
    t_.states[row].setup = SetupState::kConfiguring;
  t_.rows[row].modified = 0;
  return QVS_LOADED;
}

int16_t Library::save(const std::string &name, const std::string &fileSpec, int16_t mode) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  if (mode != 1 && mode != 2)
    return QVS_UNKNOWN_OPERATION;
  // Without the channel list nothing can be written: fail before any file is touched,
  // so that a failed save never leaves an empty file behind or repoints the setup.
  if (!holds(row))
    return QVS_NO_MEMORY;
  if (mode == 1 && ::access(fileSpec.c_str(), F_OK) == 0)
    return QVS_FILE_EXISTS;
  int fd = -1;
  if (mode == 2) {
    fd = ::open(fileSpec.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::lseek(fd, 0, SEEK_END) < 0) {
      if (fd >= 0)
        ::close(fd);
      return QVS_FILE_ERROR;
    }
  }
  // The whole text is gathered from the devices first; files are written only after.
  std::string text = headerLine() + "\r\n" + descriptionLine(t_.rows[row].description) + "\r\n";
  int16_t rc = router_.open();
  bool opened = rc == 0;
  for (const SetupChannel &e : local_[row].channels) {
    if (rc != 0)
      break;
    if (e.kind == 'U') {
      text += placeholderLine(e) + "\r\n";
      continue;
    }
    std::string ref = reference(e.device, e.channel);
    Answer answer;
    rc = router_.ask(e.device, "SHO " + ref, answer);
    if (rc == QVS_NO_REPLY_IN_TIME)
      rc = QVS_NO_SHOW_REPLY;
    if (rc != 0)
      break;
    // A reply that is not the channel's definition (the channel is gone) is no reply.
    std::string reply = definitionOf(router_, e.device, answer, rc).substr(0, kShowReplyMax);
    if (rc == QVS_NO_REPLY_IN_TIME || rc == QVS_DEVICE_ERROR)
      rc = QVS_NO_SHOW_REPLY;
    if (rc == 0 && reply.compare(0, ref.size(), ref) != 0)
      rc = QVS_NO_SHOW_REPLY;
    if (rc != 0)
      break;
    if (e.kind == 'N')
      reply.replace(ref.size() - 4, 4, "xxxx");
    text += std::string(1, e.kind) + " " + reply + "\r\n";
  }
  if (opened)
    router_.close();
  if (rc != 0) {
    if (fd >= 0)
      ::close(fd);
    return rc;
  }
  if (mode == 2) {
    // An append that does not go through whole is taken back: the file keeps what it had.
    off_t before = ::lseek(fd, 0, SEEK_END);
    bool whole = writeAll(fd, text) && ::fsync(fd) == 0;
    if (!whole && ::ftruncate(fd, before) != 0)
      whole = false;
    ::close(fd);
    return whole ? 0 : QVS_WRITE_ERROR;
  }
  // A new file is written beside its place and linked there only when complete, so no
  // half-written file ever stands under the name (and an existing one is never replaced).
  std::string temporary = fileSpec + ".XXXXXX";
  fd = ::mkstemp(temporary.data());
  if (fd < 0)
    return QVS_CANNOT_CREATE;
  bool whole = writeAll(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  rc = !whole ? QVS_WRITE_ERROR : ::link(temporary.c_str(), fileSpec.c_str()) == 0 ? 0
       : errno == EEXIST                                                          ? QVS_FILE_EXISTS
                                                                                  : QVS_CANNOT_CREATE;
  ::unlink(temporary.c_str());
  if (rc != 0)
    return rc;
  char full[PATH_MAX];
  copyText(t_.rows[row].fileSpec, sizeof t_.rows[row].fileSpec,
           ::realpath(fileSpec.c_str(), full) ? std::string(full) : fileSpec);
  t_.rows[row].modified = 0;
  return 0;
}

int16_t Library::loadAndLock(const std::string &fileSpec, std::string &name, int16_t &lockId) {
  int16_t rc = load(fileSpec, name, false);
  if (rc != QVS_ALREADY_LOADED && rc != QVS_LOADED)
    return rc;
  int row = find(name);
  for (int id = 1; id <= kLockIds; ++id) {
    if (t_.states[row].lock(id) == LockState::kFree) {
      t_.states[row].lock(id) = LockState::kLocked;
      t_.holders[row][id] = currentProcess();
      lockId = static_cast<int16_t>(id);
      return QVS_LOADED;
    }
  }
  return QVS_NO_ROOM;
}

int16_t Library::unlock(const std::string &name, int16_t lockId) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  if (lockId < 1 || lockId > kLockIds || t_.states[row].lock(lockId) == LockState::kFree)
    return QVS_NOT_HELD;
  t_.states[row].lock(lockId) = LockState::kFree;
  t_.holders[row][lockId] = LockHolder{};
  return 0;
}

int16_t Library::enableConfiguring(const std::string &name, int16_t lockId) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  if (lockId < 1 || lockId > kLockIds || t_.states[row].lock(lockId) == LockState::kFree)
    return QVS_NOT_HELD;
  if (t_.states[row].lock(lockId) == LockState::kAllowsConfiguring)
    return QVS_CONFIGURING;
  t_.states[row].lock(lockId) = LockState::kAllowsConfiguring;
  return 0;
}

int16_t Library::disableConfiguring(const std::string &name, int16_t lockId) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  if (t_.states[row].setup == SetupState::kConfiguring)
    return QVS_CONFIGURING;
  if (lockId < 1 || lockId > kLockIds)
    return QVS_NOT_HELD;
  LockState &lock = t_.states[row].lock(lockId);
  switch (lock) {
  case LockState::kFree: return QVS_NOT_HELD;
  case LockState::kLocked: return QVS_NOT_CONFIGURING;
  case LockState::kAllowsConfiguring: lock = LockState::kLocked; return 0;
  case LockState::kReconfigured:
    if (int16_t rc = rebuild(row); rc != 0)
      return rc;
    lock = LockState::kLocked;
    return QVS_REREAD;
  }
  return 0; // a value no version of the library writes
}

int16_t Library::finishedConfiguring(const std::string &name) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  RowStates &states = t_.states[row];
  states.setup = SetupState::kNone;
  if (!inUse(row)) {
    states.setup = SetupState::kToUnload;
    return 0;
  }
  for (LockState &l : states.locks)
    if (l != LockState::kFree)
      l = LockState::kReconfigured;
  return 0;
}

int16_t Library::requestPartitioning() {
  if (t_.partitioning)
    return QVS_PARTITIONING;
  for (const RowStates &states : t_.states)
    if (states.anyLock())
      return QVS_LOCKED;
  t_.partitioning = 1;
  return 0;
}

int16_t Library::releasePartitioning() {
  if (!t_.partitioning)
    return QVS_NOT_PARTITIONING;
  t_.partitioning = 0;
  return 0;
}

int16_t Library::modifyLoadedList(const std::string &name, int16_t operation) {
  if (!t_.partitioning)
    return QVS_NOT_PARTITIONING;
  if (operation == QVS_ADD) {
    if (find(name) >= 0)
      return QVS_UNKNOWN_SETUP;
    int row = -1;
    if (int16_t rc = takeRow(row); rc != 0)
      return rc;
    copyText(t_.rows[row].name, sizeof t_.rows[row].name, name.substr(0, kNameMax));
    t_.states[row].setup = SetupState::kConfiguring;
    changed(row);
    return 0;
  }
  if (operation == QVS_REMOVE) {
    int row = find(name);
    if (row < 0)
      return QVS_UNKNOWN_SETUP;
    return unload(row);
  }
  return QVS_UNKNOWN_OPERATION;
}

int16_t Library::modifySummary(const std::string &name, const SetupChannel &given, int16_t operation) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  SetupChannel entry = given;
  entry.name[sizeof entry.name - 1] = '\0';
  entry.units[sizeof entry.units - 1] = '\0';
  std::vector<SetupChannel> &list = local_[row].channels;
  auto at = [&] {
    return std::find_if(list.begin(), list.end(),
                        [&](const SetupChannel &e) { return sameChannel(e, entry.device, entry.channel); });
  };
  switch (operation) {
  case QVS_ADD: {
    if (!t_.partitioning)
      return QVS_NOT_PARTITIONING;
    if (int16_t rc = owner(row, entry.device, entry.channel); rc != 0)
      return rc;
    if (int16_t rc = ensure(row); rc != 0)
      return rc == QVS_FILE_ERROR ? QVS_NO_MEMORY : rc;
    if (entry.name[0] == '\0')
      copyText(entry.name, sizeof entry.name, reference(entry.device, entry.channel));
    if (!insert(row, entry))
      return QVS_ALREADY_IN_SETUP;
    break;
  }
  case QVS_REMOVE:
    if (!t_.partitioning)
      return QVS_NOT_PARTITIONING;
    if (ensure(row) != 0 || at() == list.end())
      return QVS_NOT_IN_SETUP;
    list.erase(at());
    break;
  case QVS_REPLACE:
    if (t_.states[row].setup != SetupState::kConfiguring)
      return QVS_NOT_CONFIGURING;
    if (ensure(row) != 0 || at() == list.end())
      return QVS_NOT_IN_SETUP;
    *at() = entry;
    break;
  default:
    return QVS_UNKNOWN_OPERATION;
  }
  changed(row);
  t_.rows[row].modified = 1;
  return 0;
}

int16_t Library::requestMonitorChannel(const std::string &name, SetupChannel &entry) {
  if (find(name) < 0)
    return QVS_UNKNOWN_SETUP;
  if (int16_t rc = router_.open(); rc != 0)
    return rc;
  int16_t channel = 0;
  int16_t rc = allocateMonitor(entry.device, channel);
  router_.close();
  if (rc != 0)
    return rc;
  entry.channel = channel;
  int16_t saved = t_.partitioning;
  t_.partitioning = 1;
  rc = modifySummary(name, entry, QVS_ADD);
  t_.partitioning = saved;
  return rc;
}

int16_t Library::releaseMonitorChannel(const std::string &name, const SetupChannel &entry) {
  if (find(name) < 0)
    return QVS_UNKNOWN_SETUP;
  if (int16_t rc = router_.open(); rc != 0)
    return rc;
  releaseMonitor(entry.device, entry.channel);
  router_.close();
  int16_t saved = t_.partitioning;
  t_.partitioning = 1;
  int16_t rc = modifySummary(name, entry, QVS_REMOVE);
  t_.partitioning = saved;
  return rc;
}

std::vector<LoadedSetupInfo> Library::loadedList() {
  std::vector<LoadedSetupInfo> list;
  for (int r = 0; r < kRows; ++r) {
    if (!inUse(r))
      continue;
    LoadedSetupInfo info{};
    std::memcpy(info.name, t_.rows[r].name, sizeof info.name);
    std::memcpy(info.description, t_.rows[r].description, sizeof info.description);
    std::memcpy(info.fileSpec, t_.rows[r].fileSpec, sizeof info.fileSpec);
    list.push_back(info);
  }
  return list;
}

std::vector<SetupLockInfo> Library::locks() {
  std::vector<SetupLockInfo> list;
  for (int r = 0; r < kRows; ++r)
    for (int id = 1; id <= kLockIds; ++id) {
      if (t_.states[r].lock(id) == LockState::kFree)
        continue;
      SetupLockInfo info{};
      std::memcpy(info.name, t_.rows[r].name, sizeof t_.rows[r].name);
      info.lockId = static_cast<int16_t>(id);
      info.state = static_cast<int16_t>(t_.states[r].lock(id));
      info.holder = t_.holders[r][id].pid;
      info.alive = holderAlive(t_.holders[r][id]) ? 1 : 0;
      list.push_back(info);
    }
  return list;
}

int16_t Library::unlockDeadHolders(const std::string &name, int &freed) {
  freed = 0;
  int only = name.empty() ? -1 : find(name);
  if (!name.empty() && only < 0)
    return QVS_UNKNOWN_SETUP;
  for (int r = 0; r < kRows; ++r) {
    if (only >= 0 && r != only)
      continue;
    for (int id = 1; id <= kLockIds; ++id)
      if (t_.states[r].lock(id) != LockState::kFree && !holderAlive(t_.holders[r][id])) {
        t_.states[r].lock(id) = LockState::kFree;
        t_.holders[r][id] = LockHolder{};
        ++freed;
      }
  }
  return 0;
}

int16_t Library::summary(const std::string &name, std::vector<SetupChannel> &out) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  if (ensure(row) != 0)
    return QVS_NO_MEMORY;
  out = local_[row].channels;
  return 0;
}

int16_t Library::description(const std::string &name, std::string &out) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  out = t_.rows[row].description;
  return 0;
}

int16_t Library::modifyDescription(const std::string &name, const std::string &text) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  if (t_.states[row].setup != SetupState::kConfiguring)
    return QVS_NOT_CONFIGURING;
  copyText(t_.rows[row].description, sizeof t_.rows[row].description, text.substr(0, kDescriptionMax));
  t_.rows[row].modified = 1;
  return 0;
}

int16_t Library::fileSpec(const std::string &name, std::string &out, size_t room) {
  int row = find(name);
  if (row < 0)
    return QVS_UNKNOWN_SETUP;
  out = t_.rows[row].fileSpec;
  if (room < out.size() + 1)
    return QVS_BUFFER_TOO_SMALL;
  return t_.rows[row].modified ? QVS_REREAD : 0;
}

} // namespace qvl::setup
