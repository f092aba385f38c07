/*
 * Keeps each display call in public vectors for tests to inspect: messages become lines tagged
 * Info or Error, alongside the progress switches, the fractions and the spinner calls.
 */
#pragma once

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

namespace testsupport {

// A display that keeps what it is told, for assertions.
class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  struct Line {
    Level level;
    std::string text;
  };

  void display_progress(bool active) override { progress_events.push_back(active); }
  void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
  // Every call counts as a turn, but only active frames with a label add to spinner_labels.
  void update_spinner(bool active, const char* label) override {
    ++spinner_turns;
    if (active && label) spinner_labels.push_back(label);
  }
  void info_message(const char* text) override { lines.push_back({Info, text}); }
  void error_message(const char* text) override { lines.push_back({Error, text}); }

  // The texts of one level, in the order they were shown.
  std::vector<std::string> Texts(Level level) const {
    std::vector<std::string> texts;
    for (const Line& line : lines)
      if (line.level == level) texts.push_back(line.text);
    return texts;
  }

  std::vector<Line> lines;
  std::vector<bool> progress_events;
  std::vector<double> fractions;
  int spinner_turns = 0;
  std::vector<std::string> spinner_labels;  // of the frames drawn
};

}  // namespace testsupport
