#pragma once

// What a user must hear if the run is interrupted now: a step that leaves
// a chip half changed sets it for its duration. Read from a signal handler,
// so only a pointer to text that lives for the whole program changes hands.
class InterruptNotice {
 public:
  explicit InterruptNotice(const char* text);
  ~InterruptNotice();
  InterruptNotice(const InterruptNotice&) = delete;
  InterruptNotice& operator=(const InterruptNotice&) = delete;

  // Replaces the text for the rest of this notice's scope.
  void Set(const char* text);
  // The text in force, or null. Safe in a signal handler.
  static const char* Current();

 private:
  const char* previous_;
};
