/*
 * Publishes on a channel's first sample or on a change. A change is a different success, outcome
 * or router code, or a numeric move beyond the deadband. Otherwise a sample is published once
 * everyMs_ has passed since the last one published.
 */
#include "services/mqtt/change_filter.h"

#include <cmath>
#include <optional>

namespace qvl::mqtt {

bool ChangeFilter::changed(const Sample &before, const Sample &now) const {
  if (before.ok() != now.ok() || before.outcome != now.outcome || before.router != now.router)
    return true;
  std::optional<double> a = numberOf(before.text), b = numberOf(now.text);
  if (a && b)
    return std::fabs(*b - *a) > deadband_;
  return before.text != now.text;
}

bool ChangeFilter::admit(const std::string &key, const Sample &sample, uint32_t nowMs) {
  auto it = last_.find(key);
  bool publish = it == last_.end() || changed(it->second.sample, sample) ||
                 static_cast<uint32_t>(nowMs - it->second.publishedMs) >= everyMs_;
  if (publish)
    last_[key] = Last{sample, nowMs};
  return publish;
}

} // namespace qvl::mqtt
