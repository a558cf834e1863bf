// Trends from the recorder's database (read-only): the samples of the asked channels
// in a time window, thinned to at most the number of points a chart can show, and the
// newest value of every recorded channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvl::web {

// Keeps the shape of a series in at most maxPoints points: the window is cut into
// maxPoints / 2 equal spans, and each span keeps its lowest and highest sample, in time
// order. Samples must come in time order; those outside [from, to] are dropped.
class Thinner {
public:
  Thinner(int64_t from, int64_t to, size_t maxPoints);
  void add(int64_t t, double v);
  std::vector<std::pair<int64_t, double>> finish();

private:
  struct Span {
    bool used = false;
    int64_t tMin = 0, tMax = 0;
    double vMin = 0, vMax = 0;
  };
  void flush();
  int64_t from_, to_;
  size_t spans_;
  int64_t current_ = -1;
  Span span_;
  std::vector<std::pair<int64_t, double>> out_;
};

struct TrendSeries {
  int device = 0;
  std::optional<int> channel;
  std::string number, name, unit;
  std::vector<std::pair<int64_t, double>> points;
};

struct TrendQuery {
  int device = -1;                   // -1: any device
  std::vector<std::string> channels; // full numbers or names (names without regard to case)
  int64_t from = 0, to = 0;          // ms since 1970, both included
  size_t points = 500;
};

// The series that match; false with a message when the database cannot be read.
bool readTrends(const std::string &dbPath, const TrendQuery &q, std::vector<TrendSeries> &out, std::string &error);

// The newest numeric sample of every series (value in points[0]).
bool readLatest(const std::string &dbPath, std::vector<TrendSeries> &out, std::string &error);

} // namespace qvl::web
