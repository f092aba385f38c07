#pragma once

// Writes the usage text to standard error: always the short usage; with
// `full` the parameters and commands, then (only when `extended` too) the
// extended parameters and commands, then the samples.
void _display_usage(bool extended, bool full);
