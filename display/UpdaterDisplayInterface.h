#pragma once

// The sink for everything the engine tells the user: messages, a progress
// bar and a spinner. The engine knows only this interface; the console
// front end supplies CLI_Display.
class UpdaterDisplayInterface {
 public:
  enum Level { Info = 0, Error = 1 };

  virtual void display_progress(bool active) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  // printf-style; the text is cut to 2047 characters. Dropped while muted.
  void message(Level level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void mute_messages(bool muted) { mute = muted; }

 protected:
  // Implementations are owned by value; never deleted through this base.
  ~UpdaterDisplayInterface() = default;

  bool mute = false;
};
