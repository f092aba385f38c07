#pragma once

#include <string>

// Joins `first` and every further text up to the terminating null, always
// putting "/" between two parts (even when the left part already ends with
// one: "a/" and "b" give "a//b").
std::string BuildPath(const char* first, ...) __attribute__((sentinel));
