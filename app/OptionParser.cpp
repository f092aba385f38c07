#include "OptionParser.h"

#include <cctype>
#include <cstring>

namespace {

size_t leading_hyphens(const char* text) { return strspn(text, "-"); }

}  // namespace

const OptionRow* OptionParser::Lookup(const std::string& text) const {
  const OptionRow* prefix_match = nullptr;
  int prefix_matches = 0;
  const size_t hyphens = leading_hyphens(text.c_str());
  for (const OptionRow& row : table_) {
    if (text == row.text) return &row;
    const size_t length = strlen(row.text);
    if (text.size() < length && strncmp(row.text, text.c_str(), text.size()) == 0 &&
        leading_hyphens(row.text) == hyphens) {
      prefix_match = &row;
      ++prefix_matches;
    }
  }
  return prefix_matches == 1 ? prefix_match : nullptr;
}

bool OptionParser::Next(OptionMatch& match) {
  while (next_ < argc_) {
    const char* word = argv_[next_++];
    if (word[0] != '-') continue;

    const char* equals = strchr(word, '=');
    std::string text = equals ? std::string(word, equals) : std::string(word);
    const OptionRow* row = Lookup(text);
    if (!row) continue;

    const char* argument = equals ? equals + 1 : nullptr;
    if (row->arg == ArgKind::None) {
      if (argument) continue;
    } else if (!argument) {
      // A following option is never swallowed as an argument: it is
      // examined in its own right on the next turn. A negative number is
      // no option: taken, it is refused with the option's own message
      // instead of being dropped without a word.
      if (next_ >= argc_ || (argv_[next_][0] == '-' && !isdigit(static_cast<unsigned char>(argv_[next_][1]))))
        continue;
      argument = argv_[next_++];
    }
    match.row = row;
    match.text = std::move(text);
    match.argument = argument;
    return true;
  }
  return false;
}
