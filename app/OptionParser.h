#pragma once

#include <span>
#include <string>

// A small command-line option matcher: exact or unique-prefix matches against
// a table, arguments attached with "=" or taken from the next word. Words
// that are not options, and options that fail to match or lack their
// argument, are passed over silently.
enum class ArgKind { None, Required };

// Option classes as the table's identifiers name them.
enum OptionClass { OPTION_HELP = 0, OPTION_COMMAND = 1, OPTION_PARAMETER = 2 };

struct OptionRow {
  int id;  // an OptionClass
  const char* text;
  ArgKind arg;
  int action;  // what the caller does with the option; opaque to the parser
};

struct OptionMatch {
  const OptionRow* row = nullptr;
  std::string text;          // the option as written, without "=argument"
  const char* argument = nullptr;  // null for options without argument
};

class OptionParser {
 public:
  OptionParser(int argc, char** argv, std::span<const OptionRow> table)
      : argc_(argc), argv_(argv), table_(table) {}

  // The next well-formed option; false when the words are exhausted.
  bool Next(OptionMatch& match);

 private:
  const OptionRow* Lookup(const std::string& text) const;

  int argc_;
  char** argv_;
  std::span<const OptionRow> table_;
  int next_ = 1;  // argv[0] is the program path
};
