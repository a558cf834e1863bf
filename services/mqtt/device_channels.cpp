#include "services/mqtt/device_channels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "platform/codes.h"
#include "qvl/qvlroute.h"

namespace qvl::mqtt {

namespace {

constexpr int kSlots = 30;
constexpr int kMostChannelsInSlot = 100;

bool allDigits(const std::string &word, size_t most) {
  return !word.empty() && word.size() <= most &&
         std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A run of at most a few digits (checked by the caller).
int number(const std::string &digits) {
  int n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

std::string failed(const std::string &line, const RouterReply &reply) {
  std::string text = line + " answered " + std::to_string(reply.outcome);
  if (reply.outcome > 0 && reply.outcome <= INT16_MAX)
    text += std::string(" (") + QVLOutcomeText(static_cast<int16_t>(reply.outcome)) + ")";
  return text;
}

// Keeps a shown channel that is enabled and named, in the list its mode letter says.
void sortIn(const ShownChannel &shown, NamedChannels &out, bool wantOrdinary) {
  if (!shown.enabled || shown.name.empty())
    return;
  if (shown.monitor)
    out.monitors.push_back(shown);
  else if (wantOrdinary)
    out.ordinary.push_back(shown);
}

// The names of one LIST category, each shown; false (with out.router or out.problem set,
// or tooLong) when they could not be learnt so.
bool learnByList(const AskDevice &ask, const std::string &separator, char category, bool wantOrdinary,
                 NamedChannels &out, bool &tooLong) {
  std::string line = std::string("LIST ") + category;
  RouterReply names = ask(line);
  if (names.router != 0) {
    out.router = names.router;
    return false;
  }
  if (names.outcome == codes::outcome::kReplyTooLong) {
    tooLong = true;
    return false;
  }
  if (names.outcome != 0) {
    out.problem = failed(line, names);
    return false;
  }
  for (const std::string &name : listedNames(names.text, separator)) {
    RouterReply shown = ask("SHOW " + name);
    if (shown.router != 0) {
      out.router = shown.router;
      return false;
    }
    ShownChannel channel;
    // A name that went away since LIST, or a word of echo ("LIS"), shows nothing.
    if (shown.outcome == 0 && parseShow(shown.text, separator, channel) && channel.name == name)
      sortIn(channel, out, wantOrdinary);
  }
  return true;
}

// Every channel of every occupied slot, shown by its number.
void learnBySlots(const AskDevice &ask, int16_t device, const std::string &separator, bool wantOrdinary,
                  NamedChannels &out) {
  out.ordinary.clear();
  out.monitors.clear();
  RouterReply fi = ask("DCONFIG FI");
  if (fi.router != 0) {
    out.router = fi.router;
    return;
  }
  std::string prefix = channelPrefix(device, fi.outcome == 0 ? fi.text : "");
  if (prefix.empty()) {
    out.problem = "its names do not fit one reply, and its channels have no numbers (channel prefix empty)";
    return;
  }
  std::vector<Slot> slots;
  RouterReply dhw = ask("DHW");
  if (dhw.router != 0) {
    out.router = dhw.router;
    return;
  }
  if (dhw.outcome == codes::outcome::kReplyTooLong) {
    for (int slot = 0; slot < kSlots; ++slot) {
      std::string line = "DHW " + std::to_string(slot);
      RouterReply one = ask(line);
      if (one.router != 0) {
        out.router = one.router;
        return;
      }
      std::vector<Slot> listed;
      if (one.outcome != 0 || !parseSlots(one.text, separator, listed)) {
        out.problem = one.outcome != 0 ? failed(line, one) : line + " answered what is not a slot list";
        return;
      }
      // A device that lists more than it was asked for gives each slot once.
      for (const Slot &s : listed)
        if (s.number == slot)
          slots.push_back(s);
    }
  } else if (dhw.outcome != 0 || !parseSlots(dhw.text, separator, slots)) {
    out.problem = dhw.outcome != 0 ? failed("DHW", dhw) : "DHW answered what is not a slot list";
    return;
  }
  for (const Slot &slot : slots) {
    for (int i = 0; i < slot.channels && i < kMostChannelsInSlot; ++i) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04d", slot.number * 100 + i);
      RouterReply shown = ask("SHOW " + prefix + digits);
      if (shown.router != 0) {
        out.router = shown.router;
        return;
      }
      ShownChannel channel;
      // A channel held by a setup shows nothing (its slot still counts it).
      if (shown.outcome == 0 && parseShow(shown.text, separator, channel))
        sortIn(channel, out, wantOrdinary);
    }
  }
}

} // namespace

bool parseSlots(const std::string &reply, const std::string &separator, std::vector<Slot> &out) {
  std::vector<std::string> words;
  for (std::string &w : replyWords(reply, separator))
    if (w != "DHW")
      words.push_back(std::move(w));
  if (words.size() % 4 != 0)
    return false;
  std::vector<Slot> slots;
  for (size_t i = 0; i < words.size(); i += 4) {
    if (!allDigits(words[i], 2) || words[i + 2] != "0" || !allDigits(words[i + 3], 3))
      return false;
    slots.push_back({number(words[i]), number(words[i + 3])});
  }
  out = std::move(slots);
  return true;
}

std::string channelPrefix(int16_t device, const std::string &dconfigReply) {
  if (std::optional<std::string> reported = configBytes(dconfigReply, "FI"))
    return *reported;
  return device >= 0 && device < 100 ? std::to_string(device) : "0";
}

NamedChannels learnNamedChannels(const AskDevice &ask, int16_t device, const std::string &separator, bool wantOrdinary) {
  NamedChannels out;
  bool tooLong = false;
  if (wantOrdinary && !learnByList(ask, separator, 'C', wantOrdinary, out, tooLong) && !tooLong)
    return out;
  if (!tooLong && !learnByList(ask, separator, 'Z', wantOrdinary, out, tooLong) && !tooLong)
    return out;
  if (tooLong)
    learnBySlots(ask, device, separator, wantOrdinary, out);
  return out;
}

} // namespace qvl::mqtt
