// Reply parser fuzzing. The input is a template, a NUL byte, then the reply. The reply is
// parsed once whole and once as it arrives byte by byte; both must end the same way with
// the same values, stay inside their buffers, and finish within a bounded number of calls.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/reply_parser.h"

namespace {

struct Out {
  int32_t code;
  int16_t channel;
  std::string value;
  bool operator==(const Out &o) const { return code == o.code && channel == o.channel && value == o.value; }
};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_parse_buffer: %s\n", what);
  std::abort();
}

// One call into the parser with buffers of exactly their size, so that a sanitizer sees
// any access outside them.
Out call(qvl::comm::ReplyParser &parser, const std::vector<uint8_t> &reply, size_t have, char *templ,
         int16_t *channel) {
  std::unique_ptr<uint8_t[]> data(have ? new uint8_t[have] : nullptr);
  if (have) std::memcpy(data.get(), reply.data(), have);
  std::unique_ptr<char[]> value(new char[13]);
  std::memset(value.get(), 0x55, 13);
  const int32_t rc = parser.parse(data.get(), have, templ, value.get(), channel);
  if (rc != 0 && rc != 32000 && rc != 32001 && rc != 32002) fail("unknown result");
  if (rc != 0) return Out{rc, 0, {}};
  if (std::memchr(value.get(), '\0', 13) == nullptr) fail("value not terminated within 13 bytes");
  if (*channel < 0 || *channel > 999) fail("channel outside 0 to 999");
  return Out{rc, *channel, std::string(value.get())};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  const auto *nul = size ? static_cast<const uint8_t *>(std::memchr(bytes, 0, size)) : nullptr;
  const size_t tlen = nul ? static_cast<size_t>(nul - bytes) : size;
  const std::vector<uint8_t> reply(nul ? nul + 1 : bytes + size, bytes + size);
  auto freshTemplate = [&] {
    std::unique_ptr<char[]> t(new char[tlen + 1]);
    if (tlen) std::memcpy(t.get(), bytes, tlen);
    t[tlen] = '\0';
    return t;
  };
  // Every call either hands out a value for a step (at most one per step, plus the flag)
  // or ends the parse; more calls than that is a loop.
  const size_t maxValues = tlen / 2 + 2;

  qvl::comm::ReplyParser whole;
  auto t1 = freshTemplate();
  std::vector<Out> first;
  int16_t channel = -1;
  for (;;) {
    if (first.size() > maxValues) fail("too many values from the whole reply");
    first.push_back(call(whole, reply, reply.size(), t1.get(), &channel));
    if (first.back().code != 0) break;
  }
  // The rewrite of the template kept its length and meaning: the same parse again on
  // the rewritten text gives the same.
  if (std::strlen(t1.get()) != tlen) fail("template length changed");
  std::vector<Out> again;
  channel = -1;
  for (;;) {
    if (again.size() > maxValues) fail("too many values from the rewritten template");
    again.push_back(call(whole, reply, reply.size(), t1.get(), &channel));
    if (again.back().code != 0) break;
  }
  if (again != first) fail("rewritten template parses differently");
  for (int32_t i = -1; i <= qvl::comm::kSequenceSize; ++i) {
    const int32_t n = whole.sequence(i);
    if ((i < 0 || i >= qvl::comm::kSequenceSize) ? n != -1 : (n < 0 || static_cast<size_t>(n) > reply.size()))
      fail("sequence entry out of range");
  }

  qvl::comm::ReplyParser grown;
  auto t2 = freshTemplate();
  std::vector<Out> second;
  channel = -1;
  size_t have = 0;
  for (size_t calls = 0;; ++calls) {
    if (calls > maxValues + reply.size() + 2) fail("too many calls as the reply grows");
    const Out o = call(grown, reply, have, t2.get(), &channel);
    if (o.code == 32000 && have < reply.size()) {
      ++have;
      continue;
    }
    second.push_back(o);
    if (o.code != 0) break;
  }
  if (second != first) fail("growing reply parses differently from the whole reply");
  return 0;
}
