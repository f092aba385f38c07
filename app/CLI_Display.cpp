/*
 * Draws the updater's messages, progress bar and spinner on the console in one of three modes. In
 * plain mode it draws in place on a terminal. With a document on standard output, messages go to
 * standard error and nothing is drawn. In line mode it prints "Progress NN%" lines for a parent
 * run to read. Both streams are made unbuffered at construction, so the carriage-return redraws
 * show at once and messages on the two streams keep their order.
 */
#include "CLI_Display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int kBarWidth = 69;
constexpr int kClearWidth = 88;
constexpr const char* kBarRun =
    "=====================================================================";
// Keeps kBarRun exactly kBarWidth characters long. Then %.*s with a count of at most the bar width
// never reads past the end of the string.
static_assert(sizeof("=====================================================================") - 1 ==
              kBarWidth);

constexpr const char* kSpinnerFrames[] = {".",     "..",   "...", "....",
                                          ".....", "....", "...", ".."};
constexpr unsigned kSpinnerFrameCount = std::size(kSpinnerFrames);

// Shared by every spinner run of the process, so a new run continues the
// animation where the last one stopped.
unsigned char spinner_counter = 0;

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

// Erases the drawn line by writing kClearWidth spaces and then returning to column 0, so the next
// text starts on a blank line.
void clear_line() { printf("\r%*s\r", kClearWidth, ""); }

}  // namespace

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::KeepStandardOutputForDocument() { document_on_stdout_ = true; }

void CLI_Display::ReportProgressAsLines() { progress_lines_ = true; }

void CLI_Display::info_message(const char* text) { fprintf(document_on_stdout_ ? stderr : stdout, "%s\n", text); }

void CLI_Display::error_message(const char* text) {
  fprintf(stderr, "%s\n", text);
}

void CLI_Display::display_progress(bool active) {
  // The reset lets line mode print the first tenth of the next operation even when it equals the
  // last tenth printed.
  last_tenth_ = -1;
  if (!active && !progress_lines_ && !document_on_stdout_ && stdout_is_terminal()) clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  // Out-of-range fractions would turn the counts negative, which printf reads
  // as "no precision" and prints the whole bar.
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (progress_lines_) {
    // For example, a fraction of 0.47 gives tenth 4, which prints "Progress 40%". A line is
    // printed only when the tenth changes, and 1.0 prints "Progress 100%".
    const int tenth = static_cast<int>(fraction * 10.0);
    if (tenth != last_tenth_) printf("Progress %d%%\n", tenth * 10);
    last_tenth_ = tenth;
    return;
  }
  if (document_on_stdout_ || !stdout_is_terminal()) return;
  int width = kBarWidth;
  // A label shortens the bar by its length plus 4, down to 1 column at least. For example, the
  // label "flash" gives width 64; at fraction 0.5 that is 32 '=', then '>', then 31 spaces.
  if (label) width = std::max(1, kBarWidth - static_cast<int>(strlen(label)) - 4);
  const int filled = static_cast<int>(width * fraction);
  const int percent = static_cast<int>(fraction * 100.0);
  if (label)
    printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarRun,
           width - filled - 1, "", percent);
  else
    printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBarRun, width - filled - 1, "",
           percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (progress_lines_ || document_on_stdout_ || !stdout_is_terminal()) return;
  if (!active) {
    clear_line();
    return;
  }
  const char* frame = kSpinnerFrames[spinner_counter % kSpinnerFrameCount];
  if (label)
    printf("\r (%s) %s      \r", label, frame);
  else
    printf("\r %s      \r", frame);
  // The counter wraps over the eight frames, so the shared byte never overflows.
  spinner_counter = (spinner_counter + 1) % kSpinnerFrameCount;
}
