// The module service list: channels whose module type wants background time, served
// round-robin by the background pass with control request 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvl::dev {

class ChannelDevice;

class ServiceList {
public:
  // kind must be 7 (else 9909). on = 0: remove the channel's entry (if any), cursor back
  // to the first entry. on ≠ 0: add the channel first and put the cursor on it; 9906
  // when the channel has no record, 9909 when its type has no control operation.
  int16_t request(ChannelDevice &device, uint16_t channel, int16_t kind, bool on);
  // Serves the entry under the cursor and moves the cursor on. false when empty.
  bool step(ChannelDevice &device);
  // Forgets the entries of a module slot's channels (the module is being replaced).
  void forgetSlot(int slot);
  bool contains(uint16_t channel) const;
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(), cursor_ = 0; }

private:
  std::vector<uint16_t> entries_; // channel numbers; records are looked up when served
  size_t cursor_ = 0;
};

} // namespace qvl::dev
