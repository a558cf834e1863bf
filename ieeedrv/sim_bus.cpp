/*
 * Implements the simulated bus and its two instrument kinds. SimBus keeps each instrument's listen
 * and talk flags from the command bytes it is offered, gives data bytes to every listener at once
 * and pulls reply bytes from the talker. SimTalker collects a message until a line feed or EOI,
 * then queues an answer that sendData hands out byte by byte. SimListener refuses a set number of
 * offers of each byte before it takes it. populateStandardBus attaches the bench's three devices.
 */
#include "ieeedrv/sim_bus.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qvl::gpib {

namespace {
constexpr uint8_t kUnlisten = 0x3F;
constexpr uint8_t kUntalk = 0x5F;
constexpr uint8_t kDeviceClear = 0x14;
constexpr uint8_t kSelectedDeviceClear = 0x04;
// Own addresses are 0 to 30, so listen addresses run 0x20 to 0x3E and talk addresses 0x40 to 0x5E;
// 0x3F and 0x5F were already taken as UNL and UNT.
constexpr uint8_t kOwnAddressLimit = 31; // 31 is the UNL/UNT code, not an address
} // namespace

void SimBus::attach(std::unique_ptr<SimInstrument> instrument) {
  instruments_.push_back(std::move(instrument));
}

SimInstrument *SimBus::instrument(uint8_t address) const {
  for (const auto &i : instruments_)
    if (i->address() == address)
      return i.get();
  return nullptr;
}

SimBus::Offer SimBus::command(uint8_t value) {
  // With no device at all, nothing is addressed or cleared and the caller sees that nobody
  // completed the handshake.
  if (instruments_.empty())
    return Offer::kNoListener;
  // Bit 7 is dropped before decoding, so 0xBF acts as UNL and 0xA9 as listen address 9.
  value &= 0x7F;
  if (value == kUnlisten) {
    for (auto &i : instruments_)
      i->listening_ = false;
  } else if (value == kUntalk) {
    for (auto &i : instruments_)
      i->talking_ = false;
  } else if (value >= 0x20 && value < 0x20 + kOwnAddressLimit) {
    // A listen address adds a listener without unlistening the others: 0x29 makes the device at 9
    // listen.
    for (auto &i : instruments_)
      if (i->address() == value - 0x20)
        i->listening_ = true;
  } else if (value >= 0x40 && value < 0x40 + kOwnAddressLimit) {
    // A new talk address untalks every other device.
    for (auto &i : instruments_)
      i->talking_ = i->address() == value - 0x40;
  } else if (value == kDeviceClear) {
    // DCL clears every device whatever its addressing.
    for (auto &i : instruments_)
      i->clear();
  } else if (value == kSelectedDeviceClear) {
    // SDC clears only the devices that currently listen.
    for (auto &i : instruments_)
      if (i->listening_)
        i->clear();
  }
  // Any other command byte is accepted with no effect once at least one device is present.
  return Offer::kAccepted;
}

SimBus::Offer SimBus::data(uint8_t value, bool eoi) {
  bool any = false;
  bool ready = true;
  for (auto &i : instruments_) {
    if (!i->listening_)
      continue;
    any = true;
    // The loop does not stop at the first refusal, so every listener sees each offer; SimListener
    // counts each of these calls as one held-off offer.
    if (!i->readyForData())
      ready = false;
  }
  if (!any)
    return Offer::kNoListener;
  if (!ready)
    return Offer::kHeldOff;
  // A byte goes to all listeners or to none, so they never fall out of step.
  for (auto &i : instruments_)
    if (i->listening_)
      i->takeData(value, eoi);
  return Offer::kAccepted;
}

std::optional<BusByte> SimBus::talkerByte() {
  for (auto &i : instruments_)
    if (i->talking_)
      return i->sendData();
  return std::nullopt;
}

void SimBus::interfaceClear() {
  for (auto &i : instruments_) {
    i->listening_ = false;
    i->talking_ = false;
  }
}

bool SimBus::serviceRequest() const {
  return std::any_of(instruments_.begin(), instruments_.end(),
                     [](const auto &i) { return i->requestsService(); });
}

uint8_t SimBus::parallelPoll() const {
  uint8_t lines = 0;
  for (const auto &i : instruments_) {
    auto line = i->parallelPollLine();
    if (line && i->individualStatus())
      lines |= static_cast<uint8_t>(1u << (*line & 7));
  }
  return lines;
}

// The line feed ends a message but is not stored; EOI ends it with its byte kept, so "*IDN?" then
// '\n' records "*IDN?".
void SimTalker::takeData(uint8_t value, bool eoi) {
  if (value != '\n')
    pending_.push_back(static_cast<char>(value));
  if (value == '\n' || eoi) {
    messages_.push_back(pending_);
    answer(pending_);
    pending_.clear();
  }
}

// A message that is not a query returns early and leaves any earlier answer queued. Trailing
// whitespace is trimmed first, so "BLOCK? " becomes "BLOCK?", ends in '?' and gets the generic
// answer. "BLOCK? 30" gives 26 letters A to Z then ABCD; a count strtol cannot read gives 0, an
// empty answer. Each query replaces any unsent answer.
void SimTalker::answer(const std::string &message) {
  std::string m = message;
  while (!m.empty() && std::isspace(static_cast<unsigned char>(m.back())))
    m.pop_back();
  if (m.empty() || m.back() != '?') {
    if (m.rfind("BLOCK? ", 0) != 0)
      return;
  }
  std::string text;
  if (m == "*IDN?") {
    text = identity_ + "\n";
  } else if (m.rfind("BLOCK? ", 0) == 0) {
    long n = std::strtol(m.c_str() + 7, nullptr, 10);
    n = std::clamp(n, 0L, 65535L);
    text.resize(static_cast<size_t>(n));
    for (size_t k = 0; k < text.size(); ++k)
      text[k] = static_cast<char>('A' + k % 26);
  } else {
    text = "+1.2345E+00\n";
  }
  answer_ = text;
  sent_ = 0;
}

std::optional<BusByte> SimTalker::sendData() {
  if (sent_ >= answer_.size())
    return std::nullopt;
  // EOI rides only on the final byte, and only when eoiOnLast_ is set; afterwards sent_ equals the
  // size, so further calls give nullopt and individualStatus turns false.
  bool last = sent_ + 1 == answer_.size();
  BusByte b{static_cast<uint8_t>(answer_[sent_++]), last && eoiOnLast_};
  return b;
}

void SimTalker::clear() {
  pending_.clear();
  answer_.clear();
  sent_ = 0;
}

bool SimListener::readyForData() {
  if (holdPolls_ == kNever)
    return false;
  // With holdPolls 2 the first two offers are refused and the third is taken; takeData resets
  // held_, so each new byte is held off again.
  if (held_ < holdPolls_) {
    ++held_;
    return false;
  }
  return true;
}

void SimListener::takeData(uint8_t value, bool eoi) {
  held_ = 0;
  // A long-running daemon keeps only the most recent bytes.
  if (received_.size() >= kKeep)
    received_.erase(received_.begin(), received_.begin() + kKeep / 2);
  received_.push_back({value, eoi});
}

// Nothing is attached at kSimSilentAddress, so addressing it is accepted but a following data byte
// finds no listener.
void populateStandardBus(SimBus &bus) {
  bus.attach(std::make_unique<SimTalker>(kSimTalkerAddress, kSimTalkerIdentity));
  bus.attach(std::make_unique<SimListener>(kSimListenerAddress));
  bus.attach(std::make_unique<SimListener>(kSimHungAddress, SimListener::kNever));
}

} // namespace qvl::gpib
