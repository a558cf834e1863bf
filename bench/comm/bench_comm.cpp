// libqvlcomm's hot paths through its exported calls, each beside a peer measured in the
// same run: GenerateCRC against Boost.CRC's CRC-16/MODBUS (goal: at least as fast);
// DLLParseBuffer on a 20-byte ASCII reply with three values against one sscanf that
// extracts the same fields (goal: at most twice its time); a binary reply of J/K/Q steps
// against decoding and formatting the same values by hand.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "bench/support/goal_line.h"
#include "qvl/qvlcomm.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_GenerateCRC(benchmark::State &state) {
  const auto data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t crc = GenerateCRC(0xFFFF, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BoostCRC16Modbus(benchmark::State &state) {
  const auto data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(data.data(), data.size());
    uint16_t sum = crc.checksum();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_GenerateCRC)->Arg(64)->Arg(4096);
BENCHMARK(BM_BoostCRC16Modbus)->Arg(64)->Arg(4096);

constexpr char kAsciiReply[] = "+12.345,-0.678,9.01\r"; // 20 bytes, three values
constexpr char kAsciiTemplate[] = R"~(\E(1)","\I1\E(2)","\I1\E(3)"\C(013)")~";

// One whole parse: a start call, one call per value, the call that finds the end.
void BM_ParseAsciiReply(benchmark::State &state) {
  char templ[sizeof kAsciiTemplate];
  std::memcpy(templ, kAsciiTemplate, sizeof templ);
  const auto *data = reinterpret_cast<const uint8_t *>(kAsciiReply);
  char value[13];
  for (auto _ : state) {
    int16_t channel = -1;
    int values = 0;
    while (DLLParseBuffer(data, 20, templ, value, &channel) == PARSE_VALUE) {
      benchmark::DoNotOptimize(value);
      ++values;
    }
    if (values != 3) state.SkipWithError("parse did not give three values");
  }
}

void BM_SscanfAsciiReply(benchmark::State &state) {
  char a[13], b[13], c[13];
  for (auto _ : state) {
    const int n = std::sscanf(kAsciiReply, "%12[^,],%12[^,],%12[^\r]", a, b, c);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    if (n != 3) state.SkipWithError("sscanf did not give three values");
  }
}

BENCHMARK(BM_ParseAsciiReply);
BENCHMARK(BM_SscanfAsciiReply);

// Two rounds of a signed word low first, a signed word high first, a float low first.
constexpr uint8_t kBinaryReply[] = {0x10, 0x27, 0xD8, 0xF0, 0x00, 0x00, 0x20, 0x41,
                                    0xFF, 0xFF, 0x00, 0x01, 0xDB, 0x0F, 0x49, 0x40};
constexpr char kBinaryTemplate[] = R"~(\J(1)\K(2)\Q(3)\J(4)\K(5)\Q(6))~";

void BM_ParseBinaryReply(benchmark::State &state) {
  char templ[sizeof kBinaryTemplate];
  std::memcpy(templ, kBinaryTemplate, sizeof templ);
  char value[13];
  for (auto _ : state) {
    int16_t channel = -1;
    int values = 0;
    while (DLLParseBuffer(kBinaryReply, sizeof kBinaryReply, templ, value, &channel) == PARSE_VALUE) {
      benchmark::DoNotOptimize(value);
      ++values;
    }
    if (values != 6) state.SkipWithError("parse did not give six values");
  }
}

// The same six values decoded and formatted by hand (snprintf, 11 significant digits).
void BM_HandDecodeBinaryReply(benchmark::State &state) {
  char value[32];
  for (auto _ : state) {
    const uint8_t *p = kBinaryReply;
    for (int round = 0; round < 2; ++round, p += 8) {
      std::snprintf(value, sizeof value, "%d", static_cast<int16_t>(p[0] | (p[1] << 8)));
      benchmark::DoNotOptimize(value);
      std::snprintf(value, sizeof value, "%d", static_cast<int16_t>((p[2] << 8) | p[3]));
      benchmark::DoNotOptimize(value);
      float f;
      std::memcpy(&f, p + 4, 4);
      std::snprintf(value, sizeof value, "%.11g", static_cast<double>(f));
      benchmark::DoNotOptimize(value);
    }
  }
}

BENCHMARK(BM_ParseBinaryReply);
BENCHMARK(BM_HandDecodeBinaryReply);

// Keeps each benchmark's time per iteration for the closing goal lines.
class GoalReporter : public benchmark::ConsoleReporter {
public:
  // Colours only on a terminal: piped, the lines stay plain text.
  GoalReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        perIteration[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char *name, const char *over, const char *goal, const char *op, double target) {
    if (reporter.perIteration.count(name) && reporter.perIteration.count(over))
      std::printf("%s\n", qvl::bench::goalLine(goal, reporter.perIteration[name] / reporter.perIteration[over], op,
                                                target)
                              .c_str());
  };
  ratio("BM_GenerateCRC/4096", "BM_BoostCRC16Modbus/4096", "crc_over_boost_4096_bytes", "<=", 1);
  ratio("BM_ParseAsciiReply", "BM_SscanfAsciiReply", "parse_ascii_reply_over_sscanf", "<=", 2);
  return 0;
}
