/*
 * Tests the UEI helpers: big-endian storing and reading of 16- and 32-bit values, the trailer byte
 * of bytes packets, and the sorting of packets by command byte into UEI payloads and stream
 * packets. Make builds each packet from a byte vector, and PacketPtr frees it.
 */
#include "aUEI.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

namespace {

struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

PacketPtr Make(std::vector<uint8_t> data) {
  // The size is cast to uint8_t, and every case here is far below 256 bytes.
  return PacketPtr(aPacket_CreateWithData(4, static_cast<uint8_t>(data.size()), data.data()));
}

TEST(aUEI, BigEndianValues) {
  uint8_t buffer[4];
  aUEI_StoreShort(buffer, 0x1234);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x34);
  EXPECT_EQ(aUEI_RetrieveShort(buffer), 0x1234);
  aUEI_StoreInt(buffer, 0xA1B2C3D4);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(aUEI_RetrieveInt(buffer), 0xA1B2C3D4u);

  uint32_t words[2] = {htonl(0x01020304), htonl(0xFFFEFDFC)};
  // Converts in place from network to host order, so words stored with htonl read back as the
  // plain values.
  aUEI_ModifyIntBuffer(words, 2);
  EXPECT_EQ(words[0], 0x01020304u);
  EXPECT_EQ(words[1], 0xFFFEFDFCu);
}

TEST(aUEI, BytesTrailer) {
  std::vector<uint8_t> full(28, 0);
  full[27] = 0x85;  // more follow, sequence 5
  PacketPtr packet = Make(full);
  // The last data byte keeps a continue flag in its top bit and a sequence in its low seven bits,
  // so 0x85 gives continue 1 and sequence 5.
  EXPECT_EQ(aUEI_getBytesSequence(packet.get()), 5);
  EXPECT_EQ(aUEI_getBytesContinue(packet.get()), 1);
  EXPECT_TRUE(aUEI_getBytesFullPacket(packet.get()));
  // 27 bytes still count as full, and 0x7F gives sequence 127 with no continue flag. Four bytes do
  // not count as full.
  full.resize(27);
  full[26] = 0x7F;
  packet = Make(full);
  EXPECT_EQ(aUEI_getBytesSequence(packet.get()), 0x7F);
  EXPECT_EQ(aUEI_getBytesContinue(packet.get()), 0);
  EXPECT_TRUE(aUEI_getBytesFullPacket(packet.get()));
  EXPECT_FALSE(aUEI_getBytesFullPacket(Make({1, 2, 3, 4}).get()));
  // A null or empty packet gives 0 for both fields and is not full.
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
  EXPECT_EQ(aUEI_getBytesSequence(Make({}).get()), 0);
  EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(aUEI, PayloadKinds) {
  for (int command = 0; command < 256; ++command) {
    // The first data byte is the command. Of 0 to 255, these thirteen are the only values not
    // taken as UEI payloads.
    const bool not_uei = command == 0 || command == 1 || command == 2 || command == 4 ||
                         command == 8 || command == 9 || command == 23 || command == 24 ||
                         command == 73 || command == 94 || command == 95 || command == 173 ||
                         command == 175;
    PacketPtr packet = Make({static_cast<uint8_t>(command), 1});
    EXPECT_EQ(aUEI_isNotUEIPayload(packet.get()), not_uei) << command;
    EXPECT_EQ(aUEI_isUEIPayload(packet.get()), !not_uei) << command;
  }
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  // On null, isNotUEIPayload is false and isUEIPayload is true, so the two stay opposites even
  // without a packet.
  EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
}

TEST(aUEI, StreamPackets) {
  const struct {
    std::vector<uint8_t> data;
    bool stream;
  } cases[] = {
      {{3, 0x05, 0x41, 0, 1}, true},
      {{3, 0x05, 0x41, 0}, false},          // too short
      {{3, 0x45, 0x41, 0, 1}, false},       // a get reply
      {{3, 0x85, 0x41, 0, 1}, false},       // a set reply
      {{3, 0x05, 0x21, 0, 1}, false},       // no stream bit
      {{23, 0x05, 0x41, 0, 1}, false},      // not a UEI payload
  };
  // From the cases, a stream packet needs at least five bytes, a UEI command, neither the 0x40 nor
  // the 0x80 bit in the second byte, and the 0x40 bit in the third.
  for (const auto& c : cases) EXPECT_EQ(aUEI_isStreamPacket(Make(c.data).get()), c.stream);
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

}  // namespace
