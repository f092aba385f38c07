#pragma once

// Text that came from outside (a module's name, a BIRD file's fields, the
// store's settings, the server's answers, a chip's replies) made safe to
// print. A byte that is not part of valid UTF-8 (overlong forms and
// surrogates included) is written as the four characters \xHH, so that
// nothing is lost and every strict reader takes the text.
#include <string>
#include <string_view>

// Valid UTF-8, for JSON documents (the JSON writer escapes control
// characters itself).
std::string ValidUtf8Text(std::string_view text);

// For a terminal or a log: control characters (C0, DEL and C1) as \xHH too,
// so that no escape sequence reaches the terminal. `layout` keeps line
// feeds and tabs: a whole message's own; a field of a table keeps none.
enum class TextLayout { kKept, kNone };
std::string TerminalText(std::string_view text, TextLayout layout);
