// The template-driven reply parser. A template walks through the received bytes one
// step at a time and hands out one value per call with its channel number; a call that
// finds too little data returns "no match" and the next call, given the longer reply,
// resumes at the same step. The state of one parse lives in this object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvl::comm {

enum ParseResult : int32_t {
  kParseValue = 0,
  kParseNoMatch = 32000,
  kParseBadTemplate = 32001,
  kParseDone = 32002,
};

inline constexpr int kSequenceSize = 100;

class ReplyParser {
public:
  // channel: in -1 to start a new parse (anything else continues), out the value's
  // channel. value receives at most 12 characters and a NUL. The template is rewritten
  // in place where a backslash pair inside a quoted argument becomes "\\".
  ParseResult parse(const uint8_t *data, size_t length, char *templ, char *value, int16_t *channel);

  // Bytes consumed by step index, or -1 outside the table.
  int32_t sequence(int32_t index) const;

  void reset();

  // Where the parse stands: the template offset the next call scans from (after 32000
  // or 32001, the backslash of the step that did not match or is malformed), the bytes
  // the steps consumed, and the steps taken.
  size_t templateOffset() const { return templateOffset_; }
  size_t dataOffset() const { return dataOffset_; }
  uint32_t stepCount() const { return stepCount_; }

private:
  void record(uint32_t bytes);
  ParseResult finish(size_t scan, size_t length, char *value, int16_t *channel);

  size_t templateOffset_ = 0; // where the next call scans for a step
  size_t dataOffset_ = 0;     // bytes consumed by the steps so far
  uint32_t stepCount_ = 0;
  int32_t sequence_[kSequenceSize] = {};
  int16_t flagChannel_ = -1;  // channel of a pending \T, -1 for none
};

// Where a parse of the template meets a malformed step (32001) once the data reaches it:
// the offset of that step's backslash, or npos when every step is well formed.
size_t templateFault(std::string templ);

} // namespace qvl::comm
