#pragma once

// Why a path given as the chip's serial port cannot be one, in a line that
// names the fix; empty when it may be one (or when only permission is
// missing, which has its own hint).
#include <string>

std::string SerialPortProblem(const std::string& port);
