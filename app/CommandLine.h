#pragma once

#include <cstdint>

#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

// Parses the command line into `params`. 0 when parsing succeeded or help was
// asked for, 1 when an option's value was refused (its message printed).
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv,
                Parameters* params);
int _validate_params(Parameters* params);
int _release_params(Parameters* params);

// Base-16 / base-10 value of a text made only of the digits of that base;
// 0 for any other text, an empty one, a value wider than 32 bits, or a null
// `end`. `end` is set past the digits.
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);
