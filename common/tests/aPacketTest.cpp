/*
 * Checks how a packet is assembled byte by byte from its wire form (address, length, then up to 28
 * data bytes, 30 in all) and what each byte returns. It also checks packets made whole by
 * CreateWithData and their copies, the command, option and index getters, and serialising back to
 * wire bytes. Records not made by aPacket_Create are refused by every call.
 */
#include "aPacket.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Lets each packet free itself even when an ASSERT leaves the test early.
struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Feeds bytes in order, expecting one result per byte and then the given completeness.
struct AssemblyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<aErr> results;  // one per byte
  bool complete;
};

TEST(aPacketAssembly, ByteByByte) {
  // Address 4, length 28 and data 0 to 27: 30 bytes, all accepted.
  std::vector<uint8_t> full = {0x04, 28};
  for (uint8_t i = 0; i < 28; ++i) full.push_back(i);
  std::vector<aErr> full_ok(30, aErrNone);
  // A 31st byte is refused with aErrOverrun rather than aErrPacket.
  std::vector<uint8_t> overrun = full;
  overrun.push_back(0xFF);
  std::vector<aErr> overrun_results = full_ok;
  overrun_results.push_back(aErrOverrun);

  // Address 0 is refused, an odd address is accepted here, and length 29 is refused at the length
  // byte. A byte past a complete short packet gives aErrPacket.
  const AssemblyCase cases[] = {
      {"zero_length", {0x04, 0x00}, {aErrNone, aErrNone}, true},
      {"zero_address", {0x00}, {aErrPacket}, false},
      {"odd_address_is_taken", {0x05, 0x01, 0x07}, {aErrNone, aErrNone, aErrNone}, true},
      {"three_bytes", {0x02, 3, 0xA, 0xB, 0xC}, {aErrNone, aErrNone, aErrNone, aErrNone, aErrNone},
       true},
      {"incomplete", {0x02, 3, 0xA}, {aErrNone, aErrNone, aErrNone}, false},
      {"length_29", {0x02, 29}, {aErrNone, aErrPacket}, false},
      {"byte_past_length", {0x02, 1, 0xA, 0xB}, {aErrNone, aErrNone, aErrNone, aErrPacket}, false},
      {"full_28", full, full_ok, true},
      // The refused byte is not counted: the 30 taken stay as they were.
      {"thirty_first_byte", overrun, overrun_results, true},
  };
  for (const AssemblyCase& c : cases) {
    PacketPtr packet(aPacket_Create());
    ASSERT_TRUE(packet);
    for (size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(aPacket_AddByte(packet.get(), c.bytes[i]), c.results[i]) << c.name << " byte " << i;
    EXPECT_EQ(aPacket_IsComplete(packet.get()), c.complete) << c.name;
    // However many bytes are refused, no more than 30 are ever counted.
    EXPECT_LE(packet->accumulated, 30) << c.name;
  }
}

TEST(aPacketAssembly, CompletePacketContents) {
  PacketPtr packet(aPacket_Create());
  for (uint8_t byte : {0x06, 3, 0x11, 0x22, 0x33}) aPacket_AddByte(packet.get(), byte);
  EXPECT_EQ(packet->address, 6);
  EXPECT_EQ(packet->dataSize, 3);
  EXPECT_EQ(packet->data[0], 0x11);
  EXPECT_EQ(packet->data[2], 0x33);
  // Reset clears the count, the address and the data, so the packet is no longer complete.
  EXPECT_EQ(aPacket_Reset(packet.get()), aErrNone);
  EXPECT_EQ(packet->accumulated, 0);
  EXPECT_EQ(packet->address, 0);
  EXPECT_EQ(packet->data[0], 0);
  EXPECT_FALSE(aPacket_IsComplete(packet.get()));
}

TEST(aPacket, CreateWithData) {
  // Twenty-nine readable bytes, so even the refused 29-byte request has valid input.
  const uint8_t data[29] = {1, 2, 3};
  PacketPtr max(aPacket_CreateWithData(8, 28, data));
  ASSERT_TRUE(max);
  EXPECT_TRUE(aPacket_IsComplete(max.get()));
  EXPECT_EQ(max->accumulated, 30);
  EXPECT_EQ(max->data[2], 3);
  EXPECT_EQ(aPacket_CreateWithData(8, 29, data), nullptr);
  // Null data is refused even for size 0, while non-null data with size 0 makes a complete empty
  // packet.
  EXPECT_EQ(aPacket_CreateWithData(8, 0, nullptr), nullptr);
  PacketPtr empty(aPacket_CreateWithData(8, 0, data));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(aPacket_IsComplete(empty.get()));
}

TEST(aPacket, CopyIsIndependent) {
  const uint8_t data[] = {9, 8, 7};
  PacketPtr original(aPacket_CreateWithData(4, 3, data));
  PacketPtr copy(aPacket_Copy(original.get()));
  ASSERT_TRUE(copy);
  // Changing the original after copying leaves the copy's bytes as they were.
  original->data[0] = 0;
  EXPECT_EQ(copy->address, 4);
  EXPECT_EQ(copy->dataSize, 3);
  EXPECT_EQ(copy->data[0], 9);
  EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
}

TEST(aPacket, Getters) {
  const uint8_t data[] = {0x12, 0xC5, 0xE3};
  PacketPtr packet(aPacket_CreateWithData(4, 3, data));
  uint8_t value = 0;
  EXPECT_EQ(aPacket_GetCmd(packet.get(), &value), aErrNone);
  EXPECT_EQ(value, 0x12);
  // Option reads data[1] and Index reads data[2]; the expected values, 5 and 3, are their low four
  // bits.
  EXPECT_EQ(aPacket_GetOption(packet.get(), &value), aErrNone);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(aPacket_GetIndex(packet.get(), &value), aErrNone);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(aPacket_GetCmd(packet.get(), nullptr), aErrParam);

  PacketPtr short_packet(aPacket_CreateWithData(4, 2, data));
  EXPECT_EQ(aPacket_GetOption(short_packet.get(), &value), aErrNone);
  // Two data bytes are enough for Option but not for Index, which needs a third.
  EXPECT_EQ(aPacket_GetIndex(short_packet.get(), &value), aErrPacket);
  PacketPtr empty(aPacket_CreateWithData(4, 0, data));
  EXPECT_EQ(aPacket_GetCmd(empty.get(), &value), aErrPacket);
  EXPECT_EQ(aPacket_GetCmd(nullptr, &value), aErrPacket);
}

TEST(aPacket, GetBytes) {
  const uint8_t data[] = {0xAA, 0xBB};
  PacketPtr packet(aPacket_CreateWithData(4, 2, data));
  uint8_t wire[8] = {};
  size_t written = 0;
  // The wire form needs 2 + dataSize bytes, here 4, so a 3-byte buffer fails with aErrOverrun.
  EXPECT_EQ(aPacket_GetBytes(packet.get(), wire, 3, &written), aErrOverrun);
  EXPECT_EQ(aPacket_GetBytes(packet.get(), wire, 4, &written), aErrNone);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4), (std::vector<uint8_t>{4, 2, 0xAA, 0xBB}));
  // The written-count pointer is optional, while the buffer is not.
  EXPECT_EQ(aPacket_GetBytes(packet.get(), wire, 4, nullptr), aErrNone);
  EXPECT_EQ(aPacket_GetBytes(packet.get(), nullptr, 4, nullptr), aErrParam);

  // A length byte above 28 left by a failed assembly is never copied.
  PacketPtr bad(aPacket_Create());
  aPacket_AddByte(bad.get(), 2);
  // A length of 200 is refused during assembly yet remains recorded, and GetBytes still refuses it
  // with a 256-byte buffer.
  aPacket_AddByte(bad.get(), 200);
  uint8_t big[256];
  EXPECT_EQ(aPacket_GetBytes(bad.get(), big, sizeof big, nullptr), aErrPacket);
}

// A record not made by aPacket_Create is refused: calls that change or copy it return aErrParam or
// null, and the getter reports aErrPacket.
TEST(aPacket, RefusesRecordsWithoutTag) {
  aPacket forged{};
  forged.address = 4;
  uint8_t value;
  uint8_t wire[30];
  EXPECT_EQ(aPacket_AddByte(&forged, 1), aErrParam);
  EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
  EXPECT_FALSE(aPacket_IsComplete(&forged));
  EXPECT_EQ(aPacket_GetBytes(&forged, wire, sizeof wire, nullptr), aErrParam);
  EXPECT_EQ(aPacket_GetCmd(&forged, &value), aErrPacket);
  EXPECT_EQ(aPacket_Copy(&forged), nullptr);
  aPacket* pointer = &forged;
  EXPECT_EQ(aPacket_Destroy(&pointer), aErrParam);
  // A failed Destroy leaves the caller's pointer as it was.
  EXPECT_EQ(pointer, &forged);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
  aPacket* null_packet = nullptr;
  EXPECT_EQ(aPacket_Destroy(&null_packet), aErrParam);

  aPacket* packet = aPacket_Create();
  EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
  // A successful Destroy sets the caller's pointer to null.
  EXPECT_EQ(packet, nullptr);
}

}  // namespace
