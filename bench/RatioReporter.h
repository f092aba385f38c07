#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

// Console output as usual, and each benchmark's mean real time per
// iteration kept by name (aggregates of repeated runs too, under their
// names such as "..._median"), so a benchmark program can print ratios
// after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() /
                                       benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration of the named benchmark; 0 when it did not run.
  double Seconds(const std::string& name) const {
    const auto found = seconds_.find(name);
    return found == seconds_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> seconds_;
};
