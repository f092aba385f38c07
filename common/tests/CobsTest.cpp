/*
 * Checks the CRC-8 helper against fixed values, and the COBS encoder and decoder against
 * hand-worked vectors, long runs, in-place use and malformed input. Encode and Decode wrap the C
 * calls in vectors, sizing the output first and trimming it to the returned length, so each check
 * compares whole byte vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cobs.h"
#include "crc8.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc8, KnownValues) {
  const std::string abc = "abc", digits = "123456789";
  EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()), 0x42);
  EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA1);
  // This packet with its CRC 0x39 appended reappears as a COBS vector below.
  const Bytes packet = {4, 2, 1, 2};
  EXPECT_EQ(crc8_create(packet.data(), packet.size()), 0x39);
  EXPECT_TRUE(crc8_check(packet.data(), packet.size(), 0x39));
  EXPECT_FALSE(crc8_check(packet.data(), packet.size(), 0x38));
  EXPECT_EQ(crc8_create(nullptr, 0), 0);
}

Bytes Encode(const Bytes& input) {
  // One byte per 254 inputs plus two, which is one more than the encoded length LongRuns expects
  // for an unbroken run.
  Bytes out(input.size() + input.size() / 254 + 2);
  out.resize(cobs_encode(input.data(), input.size(), out.data()));
  return out;
}

Bytes Decode(const Bytes& input) {
  Bytes out(input.size());
  out.resize(cobs_decode(input.data(), input.size(), out.data()));
  return out;
}

// Each code byte is one more than the count of non-zero bytes before the next zero or the end: in
// {0x11, 0x22, 0x00, 0x33} two bytes precede the zero, giving 0x03, and one follows, giving 0x02.
// No zero byte is appended. The empty input is only checked one way.
TEST(Cobs, Vectors) {
  const struct {
    Bytes plain, encoded;
  } cases[] = {
      {{}, {0x01}},
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x04, 0x02, 0x01, 0x02, 0x39}, {0x06, 0x04, 0x02, 0x01, 0x02, 0x39}},
      {{0x04, 0x01, 0x00, 0x5A}, {0x03, 0x04, 0x01, 0x02, 0x5A}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.encoded);
    if (!c.plain.empty()) {
      EXPECT_EQ(Decode(c.encoded), c.plain);
    }
  }
}

TEST(Cobs, LongRuns) {
  for (size_t length : {253u, 254u, 255u, 256u, 508u, 600u}) {
    const Bytes plain(length, 0x5A);
    const Bytes encoded = Encode(plain);
    EXPECT_EQ(encoded.size(), length + length / 254 + 1) << length;
    // A run of 254 or more fills a whole block coded 0xFF; a run of 253 gets 0xFE.
    EXPECT_EQ(encoded[0], length >= 254 ? 0xFF : length + 1) << length;
    EXPECT_EQ(Decode(encoded), plain) << length;
  }
  Bytes mixed(700);
  // The cast also zeroes indices 256 and 512, so zeros fall at 0, 256, 300, 512 and 600, leaving a
  // run of 255 non-zero bytes that must span a full block.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = (i % 300 == 0) ? 0 : static_cast<uint8_t>(i);
  EXPECT_EQ(Decode(Encode(mixed)), mixed);
}

TEST(Cobs, InPlaceMatchesCopy) {
  for (const Bytes& plain : {Bytes{4, 1, 0, 0x5A}, Bytes{0, 0, 0}, Bytes(31, 7), Bytes(600, 9),
                             Bytes{1, 0, 2, 0, 3, 0}}) {
    Bytes buffer = plain;
    // The in-place encoder grows the data, so the vector gets the same headroom as Encode gives
    // before the call.
    buffer.resize(plain.size() + plain.size() / 254 + 2);
    const size_t length = cobs_encode_inplace(buffer.data(), plain.size());
    buffer.resize(length);
    EXPECT_EQ(buffer, Encode(plain));
    buffer.resize(cobs_decode_inplace(buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, plain);
  }
}

TEST(Cobs, BlocksClaimingTooMuchAreRefused) {
  // Each of these decodes to nothing: a code of 5 claims four bytes where two follow, the second
  // block's 0x03 claims two where one follows, and a zero code byte is refused outright.
  EXPECT_EQ(Decode({0x05, 0x11, 0x22}), Bytes{});
  EXPECT_EQ(Decode({0x02, 0x11, 0x03, 0x22}), Bytes{});
  EXPECT_EQ(Decode({0x00, 0x11}), Bytes{});
}

}  // namespace
