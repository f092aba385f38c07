#pragma once

#include <istream>
#include <string>

#include "BirdWriter.h"

// Builds a BirdWriter from a small text description, one directive a line
// ("#" starts a comment):
//
//   loader ADDRESS PAYLOAD... [flags=N]     loader block
//   firmware ADDRESS PAYLOAD... [flags=N]   firmware block
//   info build=N version=TEXT serial=HEX model=NAME
//   serial-offsets SERIAL_ADDRESS DESCRIPTOR_ADDRESS
//   loader-start ADDRESS
//   lpc-vector-checksum                     word 7 of the firmware block at 0
//                                           made what an LPC17xx chip checks
//   scramble W0 W1 W2 W3                    firmware payloads scrambled for
//                                           the chip of this fingerprint
//   block TYPE PAYLOAD... [flags=N]         any block, raw data
//   count N                                 block count to report instead
//   trailing PAYLOAD...                     bytes after the checksum
//   version-bytes A B                       header version bytes
//
// PAYLOAD parts are concatenated: file=PATH, hex=AABB..., fill=BYTE:SIZE,
// pattern=HEX:SIZE. Numbers take C syntax (0x for hexadecimal). Relative
// paths are taken from `base_directory`. Throws std::runtime_error naming
// the line on bad input.
BirdWriter ParseBirdDescription(std::istream& in, const std::string& base_directory);
