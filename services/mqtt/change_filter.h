// Decides which samples are published: a channel's first sample, every change (a
// numeric move beyond the deadband, another text, another outcome), and otherwise one
// sample every `every` milliseconds so that a subscriber sees the channel is alive.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "services/mqtt/payload.h"

namespace qvl::mqtt {

class ChangeFilter {
public:
  ChangeFilter(double deadband, uint32_t everyMs) : deadband_(deadband), everyMs_(everyMs) {}

  // True when the sample of the channel named key is to be published now (nowMs from a
  // monotonic clock); the sample is then remembered as the last published one.
  bool admit(const std::string &key, const Sample &sample, uint32_t nowMs);

  // Remembers sample as published now, whatever admit() would have said.
  void note(const std::string &key, const Sample &sample, uint32_t nowMs) { last_[key] = Last{sample, nowMs}; }

  // Forgets every channel, so that each is published again with its next sample.
  void reset() { last_.clear(); }

private:
  struct Last {
    Sample sample;
    uint32_t publishedMs = 0;
  };
  bool changed(const Sample &before, const Sample &now) const;
  double deadband_;
  uint32_t everyMs_;
  std::map<std::string, Last> last_;
};

} // namespace qvl::mqtt
