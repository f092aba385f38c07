#pragma once

// What an LPC17xx chip can take, checked before its flash is erased: a
// descrambled image meant for another chip, or for no chip, and blocks that
// the chip's flash cannot hold would only destroy what is there.
#include <string>
#include <vector>

#include "BirdFile.h"

// The firmware blocks that are written: those before the 4-byte end mark.
std::vector<BirdBlock> LpcBlocksToWrite(const BirdFile& file);

// Empty when every block fits the flash on 256-byte boundaries and the
// block at address 0, if any, holds a vector table the chip would run;
// else the reason. `file` is descrambled.
std::string LpcImageDefect(const BirdFile& file);

// The chip runs user code only when word 7 of the vector table makes the
// sum of words 0 to 7 zero; images made with the maintenance operation
// ReplaceVectorChecksum leave word 5 out of that sum.
bool LpcVectorChecksumValid(const uint8_t* table, size_t length);
