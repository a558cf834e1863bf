/*
 * Simulates serial instruments on pseudo-terminals. start opens one pty per script, links its
 * slave side into the ports directory and, for Modbus units, attaches a libmodbus context to the
 * master side. run polls every master plus a stop descriptor. received either hands Modbus queries
 * to libmodbus or scans text input for rule matches. fire turns each match into timed chunks in
 * pending_, which sendDue writes once they are due. Port state (input buffer, write and fire
 * counts) outlives run, so counts can report it afterwards.
 */
#include "tools/qvlsim/instruments.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qvl::sim {

namespace {

// Monotonic milliseconds, so delays and gaps are not shifted by wall-clock changes.
uint64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::string substitute(std::string text, uint32_t count, uint64_t writes) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{count}", std::to_string(count)},
                            std::pair<std::string, std::string>{"{writes}", std::to_string(writes)}}) {
    // Searching resumes after the inserted value, so a value that itself contains the key is not
    // expanded again; with count 3, "n={count}" becomes "n=3".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

constexpr size_t kInputKept = 4096;

} // namespace

// Links are removed only when start recorded them, so a link that start failed to replace is left
// alone.
Simulator::~Simulator() {
  for (Port &p : ports_) {
    if (!p.link.empty())
      unlink(p.link.c_str());
    if (p.map)
      modbus_mapping_free(p.map);
    if (p.modbus)
      modbus_free(p.modbus); // not modbus_close: the master is ours to close
    if (p.master >= 0)
      close(p.master);
    if (p.slave >= 0)
      close(p.slave);
  }
}

bool Simulator::start(const std::vector<InstrumentScript> &scripts, const std::string &portsDir, std::string &error) {
  for (const InstrumentScript &script : scripts) {
    Port p;
    p.script = script;
    // One fire counter per rule, read by fire for {count} and by counts.
    p.fired.assign(script.rules.size(), 0);
    if (openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) {
      error = std::string("openpty: ") + std::strerror(errno);
      return false;
    }
    // The slave stays open here so that the master never sees a hang-up between users,
    // and raw so that nothing is echoed before the device sets the line.
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    fcntl(p.master, F_SETFD, FD_CLOEXEC);
    fcntl(p.slave, F_SETFD, FD_CLOEXEC);
    if (script.modbus) {
      p.modbus = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
      // At least one holding register is allocated even when the script lists none; the script's
      // values fill addresses from 0 upward.
      p.map = modbus_mapping_new(0, 0, std::max<int>(1, static_cast<int>(script.registers.size())), 0);
      if (!p.modbus || !p.map) {
        error = "libmodbus: cannot create the unit";
        return false;
      }
      for (size_t i = 0; i < script.registers.size(); ++i)
        p.map->tab_registers[i] = script.registers[i];
      modbus_set_slave(p.modbus, script.unit);
      // modbus_connect is never called; the context reads and writes the pty master set here.
      modbus_set_socket(p.modbus, p.master);
    }
    std::string link = portsDir + "/COM" + std::to_string(script.port);
    // A link left from an earlier run is removed first, since symlink fails on an existing path.
    unlink(link.c_str());
    if (symlink(ttyname(p.slave), link.c_str()) != 0) {
      error = "cannot link " + link + ": " + std::strerror(errno);
      // The port is kept on this failure so the destructor closes its descriptors.
      ports_.push_back(std::move(p));
      return false;
    }
    p.link = link;
    ports_.push_back(std::move(p));
  }
  return true;
}

void Simulator::fire(size_t index, size_t r, uint64_t now) {
  Port &p = ports_[index];
  const Rule &rule = p.script.rules[r];
  // The counter rises before the switch, so silent rules are counted too and the first reply sees
  // {count} as 1.
  uint32_t count = ++p.fired[r];
  std::string bytes;
  switch (rule.kind) {
  case Rule::Silent:
    return;
  case Rule::Garbage:
    for (uint32_t i = 0; i < rule.garbage; ++i) {
      // A 32-bit xorshift step on state shared by all ports, so noise differs between firings but
      // repeats from run to run.
      noise_ ^= noise_ << 13, noise_ ^= noise_ >> 17, noise_ ^= noise_ << 5;
      bytes += static_cast<char>(noise_ & 0xFF);
    }
    pending_.push_back({now + rule.delay, index, bytes});
    break;
  case Rule::Reply: {
    bytes = substitute(rule.reply, count, p.writes);
    // Ceiling division: a 10-byte reply in 3 pieces gives 4, 4 and 2 bytes, sent at delay,
    // delay+gap and delay+2*gap; 3 bytes in 5 pieces gives only 3 one-byte pieces.
    size_t size = (bytes.size() + rule.pieces - 1) / rule.pieces;
    for (uint32_t i = 0; i < rule.pieces && i * size < bytes.size(); ++i)
      pending_.push_back({now + rule.delay + i * rule.gap, index, bytes.substr(i * size, size)});
    break;
  }
  }
  // A stable sort keeps entries with equal times in the order they were queued, so pieces of one
  // reply never swap.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) { return a.at < b.at; });
}

void Simulator::received(size_t index) {
  Port &p = ports_[index];
  if (p.modbus) {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    int n = modbus_receive(p.modbus, query);
    // Each receive counts as a write from the device, even one that fails.
    ++p.writes;
    if (n > 0)
      modbus_reply(p.modbus, query, n, p.map);
    return;
  }
  char buffer[1024];
  ssize_t n = read(p.master, buffer, sizeof buffer);
  if (n <= 0)
    return;
  ++p.writes;
  p.input.append(buffer, static_cast<size_t>(n));
  uint64_t now = nowMs();
  for (;;) {
    // The earliest match in the buffer wins, ties going to the lower rule index; with input "xPQ"
    // and rules "Q" then "P", "P" fires first. Everything up to the end of the match is discarded,
    // and because the parser rejects empty matches every pass shrinks the buffer, which ends the
    // loop.
    size_t best = std::string::npos, bestRule = 0;
    for (size_t r = 0; r < p.script.rules.size(); ++r) {
      size_t at = p.input.find(p.script.rules[r].match);
      if (at < best)
        best = at, bestRule = r;
    }
    if (best == std::string::npos)
      break;
    p.input.erase(0, best + p.script.rules[bestRule].match.size());
    fire(index, bestRule, now);
  }
  // Only the newest 4096 unmatched bytes are kept, bounding memory while still letting a match
  // split across reads complete.
  if (p.input.size() > kInputKept)
    p.input.erase(0, p.input.size() - kInputKept);
}

void Simulator::sendDue(uint64_t now) {
  // pending_ is in time order, so stopping at the first entry not yet due leaves every later one
  // waiting.
  while (!pending_.empty() && pending_.front().at <= now) {
    Pending due = pending_.front();
    pending_.erase(pending_.begin());
    // A reply the line cannot take now is lost, as it would be on a real line.
    (void)!write(ports_[due.port].master, due.bytes.data(), due.bytes.size());
  }
}

int Simulator::run(int stopFd) {
  std::vector<pollfd> fds;
  for (const Port &p : ports_)
    fds.push_back({p.master, POLLIN, 0});
  fds.push_back({stopFd, POLLIN, 0});
  for (;;) {
    uint64_t now = nowMs();
    sendDue(now);
    // sendDue has just sent everything due, so the front entry lies in the future and the timeout
    // is positive; with nothing pending, poll waits for input or the stop signal.
    int timeout = pending_.empty() ? -1 : static_cast<int>(pending_.front().at - now);
    int rc = poll(fds.data(), fds.size(), timeout);
    // An interrupted poll just loops; any other failure ends the run with 1.
    if (rc < 0 && errno != EINTR)
      return 1;
    // Any event on the stop descriptor, the last entry, ends the loop before further input is
    // served.
    if (fds.back().revents)
      return 0;
    for (size_t i = 0; i + 1 < fds.size(); ++i)
      if (fds[i].revents & POLLIN)
        received(i);
  }
}

std::string Simulator::counts() const {
  std::string text;
  for (const Port &p : ports_) {
    text += "COM" + std::to_string(p.script.port) + ": " + std::to_string(p.writes) + " writes";
    // Rules are numbered from 1 in script order.
    for (size_t r = 0; r < p.fired.size(); ++r)
      text += ", rule " + std::to_string(r + 1) + " fired " + std::to_string(p.fired[r]);
    text += "\n";
  }
  return text;
}

} // namespace qvl::sim
