#pragma once

#include "UpdaterDisplayInterface.h"

// The console: messages on standard output (info) and standard error
// (errors); the progress bar and spinner are drawn only when standard output
// is a terminal, so redirected output holds messages alone.
class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();

  // For a JSON document on standard output: messages all go to standard
  // error and neither progress bar nor spinner is drawn.
  void KeepStandardOutputForDocument();
  // For a run that reads this one's output (one module of several): the
  // progress as a line at every tenth, "Progress NN%", never as a bar.
  void ReportProgressAsLines();

  void display_progress(bool active) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

 private:
  bool document_on_stdout_ = false;
  bool progress_lines_ = false;
  int last_tenth_ = -1;
};
