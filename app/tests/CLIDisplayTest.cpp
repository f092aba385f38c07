/*
 * Tests how CLI_Display draws and where it sends text: progress bars and spinner frames written to
 * descriptor 1 while it is captured as a terminal, output that holds only messages when
 * descriptors 1 and 2 are pipes, and the cutting and muting of messages seen through
 * RecordingDisplay. Each FdCapture stands in for a descriptor while it exists, and each Read
 * returns the output written since the previous read, so every check compares exactly what one
 * call drew.
 */
#include "CLI_Display.h"

#include <gtest/gtest.h>

#include <string>

#include "FdCapture.h"
#include "RecordingDisplay.h"

namespace {

using testsupport::FdCapture;
using testsupport::RecordingDisplay;

std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// What ending a progress display or a spinner draws: a carriage return, 88 spaces, then another
// carriage return.
const std::string kClearLine = "\r" + Repeat(' ', 88) + "\r";

struct ProgressCase {
  double fraction;
  const char* label;
  std::string drawn;
};

TEST(CLIDisplayProgress, DrawsOnATerminal) {
  const std::string long_label = Repeat('L', 70);
  // The bar is 69 columns wide without a label: at 0.5 there are 34 '=', then '>', then 34 spaces.
  // The label " (abc) " takes 7 columns and leaves 62, and 0.25 × 62 = 15.5 gives 15 '='. A
  // fraction below 0 is drawn as 0% and one above 1 as 100%.
  const ProgressCase cases[] = {
      {0.5, nullptr, "\r[" + Repeat('=', 34) + ">" + Repeat(' ', 34) + "] ( 50% ) "},
      {0.0, nullptr, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
      // Full bar: the filler width goes to -1, which printf pads as one column.
      {1.0, nullptr, "\r[" + Repeat('=', 69) + "> ] (100% ) "},
      {0.25, "abc", "\r (abc) [" + Repeat('=', 15) + ">" + Repeat(' ', 46) + "] ( 25% ) "},
      // A label too long for the bar leaves a bar of width one, never negative.
      {0.5, long_label.c_str(), "\r (" + long_label + ") [>] ( 50% ) "},
      {-0.5, nullptr, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
      {7.0, nullptr, "\r[" + Repeat('=', 69) + "> ] (100% ) "},
  };
  CLI_Display display;
  for (const ProgressCase& c : cases) {
    FdCapture out(1, FdCapture::Kind::Terminal);
    display.update_progress(c.fraction, c.label);
    EXPECT_EQ(out.Read(), c.drawn) << c.fraction << " " << (c.label ? c.label : "");
  }
}

// Starting the progress display draws nothing; only ending it clears the line.
TEST(CLIDisplayProgress, EndClearsTheLine) {
  CLI_Display display;
  FdCapture out(1, FdCapture::Kind::Terminal);
  display.display_progress(true);
  EXPECT_EQ(out.Read(), "");
  display.display_progress(false);
  EXPECT_EQ(out.Read(), kClearLine);
}

// Frames as drawn with label "x", in order.
std::string Frame(const char* dots) { return std::string("\r (x) ") + dots + "      \r"; }

// The frames go through a cycle of eight (..... .... ... .. . .. ... ....), in which "....."
// appears only once, so at most eight turns reach it. Turning the spinner off does not advance the
// cycle: the next frame, drawn with a null label and so without " (x)", is "...".
TEST(CLIDisplaySpinner, FramesContinueAcrossRuns) {
  CLI_Display display;
  FdCapture out(1, FdCapture::Kind::Terminal);
  // The frame counter is process-wide: turn until the one unambiguous frame
  // shows, then the sequence is known.
  bool synced = false;
  for (int i = 0; i < 8 && !synced; ++i) {
    display.update_spinner(true, "x");
    synced = out.Read() == Frame(".....");
  }
  ASSERT_TRUE(synced);
  display.update_spinner(true, "x");
  EXPECT_EQ(out.Read(), Frame("...."));
  display.update_spinner(false, "x");
  EXPECT_EQ(out.Read(), kClearLine);
  display.update_spinner(true, nullptr);
  EXPECT_EQ(out.Read(), "\r ...      \r");
  const char* rest[] = {"..", ".", "..", "...", "....", "....."};
  for (const char* frame : rest) {
    display.update_spinner(true, "x");
    EXPECT_EQ(out.Read(), Frame(frame));
  }
}

// When the descriptors are pipes, progress and spinner calls write nothing. Info goes to standard
// output and Error to standard error, each as one line ending in a newline.
TEST(CLIDisplay, RedirectedOutputHoldsMessagesOnly) {
  CLI_Display display;
  FdCapture out(1, FdCapture::Kind::Pipe);
  FdCapture err(2, FdCapture::Kind::Pipe);
  display.display_progress(true);
  display.update_progress(0.5, "label");
  display.update_spinner(true, "label");
  display.update_spinner(false, nullptr);
  display.display_progress(false);
  display.message(UpdaterDisplayInterface::Info, "info %d", 1);
  display.message(UpdaterDisplayInterface::Error, "error %s", "two");
  EXPECT_EQ(out.Read(), "info 1\n");
  EXPECT_EQ(err.Read(), "error two\n");
}

// A 3000-character message is kept as its first 2047 characters, and its level is unchanged.
TEST(DisplayMessage, CutTo2047Characters) {
  RecordingDisplay display;
  const std::string text = Repeat('a', 3000);
  display.message(UpdaterDisplayInterface::Error, "%s", text.c_str());
  ASSERT_EQ(display.lines.size(), 1u);
  EXPECT_EQ(display.lines[0].level, UpdaterDisplayInterface::Error);
  EXPECT_EQ(display.lines[0].text, Repeat('a', 2047));
}

// Muting drops only messages; the progress fraction given while muted is still recorded.
TEST(DisplayMessage, MuteDropsMessagesButNotProgress) {
  RecordingDisplay display;
  display.mute_messages(true);
  display.message(UpdaterDisplayInterface::Info, "hidden");
  display.update_progress(0.5, nullptr);
  display.mute_messages(false);
  display.message(UpdaterDisplayInterface::Info, "shown");
  ASSERT_EQ(display.lines.size(), 1u);
  EXPECT_EQ(display.lines[0].text, "shown");
  EXPECT_EQ(display.lines[0].level, UpdaterDisplayInterface::Info);
  EXPECT_EQ(display.fractions.size(), 1u);
}

}  // namespace
