// Discovery pieces that need no network: the record, the dispatch by type,
// interface texts, the multicast handle's errors and the beacon guard.
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

// Fields sharing offsets 24 and 28 overlay one another, each link type reading its own pair.
// Serial 0x40F5849A lands low byte first, 0x9A at offset 4 and 0x40 at offset 7, and a freshly
// created spec is zero from byte 24 to 127.
TEST(linkSpec, IsA128ByteLittleEndianImage) {
  EXPECT_EQ(offsetof(linkSpec, type), 0u);
  EXPECT_EQ(offsetof(linkSpec, serial_num), 4u);
  EXPECT_EQ(offsetof(linkSpec, module), 8u);
  EXPECT_EQ(offsetof(linkSpec, router), 12u);
  EXPECT_EQ(offsetof(linkSpec, router_serial), 16u);
  EXPECT_EQ(offsetof(linkSpec, model), 20u);
  EXPECT_EQ(offsetof(linkSpec, usb_id), 24u);
  EXPECT_EQ(offsetof(linkSpec, address), 24u);
  EXPECT_EQ(offsetof(linkSpec, port), 28u);
  EXPECT_EQ(offsetof(linkSpec, baud_rate), 24u);
  EXPECT_EQ(offsetof(linkSpec, serial_port), 28u);
  linkSpec* spec = aLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  spec->serial_num = 0x40F5849A;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spec);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4], 0x9A);
  EXPECT_EQ(bytes[7], 0x40);
  for (size_t i = 24; i < 128; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The copy must match the original byte for byte.
  linkSpec* copy = aLinkSpec_Copy(*spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(spec, nullptr);
  // Destroy clears the caller's pointer, so a second call on it, or a null handle, gives
  // aErrParam.
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
  aLinkSpec_Destroy(&copy);
}

// Counts each call through the int behind user; the test expects the count to stay zero.
bool never_called(const linkSpec*, bool*, void* user) {
  ++*static_cast<int*>(user);
  return true;
}

TEST(aDiscovery, TypesThatFindNothing) {
  int calls = 0;
  // None of these type values finds anything or invokes the callback.
  for (uint32_t type : {0u, 3u, 8u, 0xFFu})
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(type), never_called, &calls, 0), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(aDiscovery_FindModule(SERIAL, 1, 0), nullptr);
}

TEST(aDiscovery, InterfaceTexts) {
  char small[15], text[16];
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0xFFFFFFFF, small, sizeof small), 0u);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0xFFFFFFFF, text, sizeof text), 15u);
  EXPECT_STREQ(text, "255.255.255.255");
  // The address is given in network order, hence htonl.
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(htonl(0xC0000201), text, sizeof text), 9u);
  EXPECT_STREQ(text, "192.0.2.1");
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
}

TEST(aMulticast, HandleErrors) {
  char buffer[4] = {};
  // A null handle gives -2 for send, receive and destroy.
  EXPECT_EQ(aMulticast_Send(nullptr, buffer, 4), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, buffer, 4), -2);
  aMulticast* none = nullptr;
  EXPECT_EQ(aMulticast_Destroy(&none), -2);
  in_addr group{};
  inet_pton(AF_INET, "224.0.0.7", &group);
  aMulticast* sender = aMulticast_Create(0, group.s_addr, 9999, true);
  ASSERT_NE(sender, nullptr);
  // The handle was created for sending, so receiving on it gives -3.
  EXPECT_EQ(aMulticast_Receive(sender, buffer, 4), -3);
  EXPECT_EQ(aMulticast_Destroy(&sender), 0);
  EXPECT_EQ(sender, nullptr);
}

TEST(zBeaconInterface, OnlyAddressesLock) {
  // Interface names and null are refused; only "", "*" and dotted addresses are accepted.
  EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  for (const char* valid : {"", "*", "10.0.0.1"}) {
    ASSERT_TRUE(zBeaconInterface_setAndLock(valid)) << valid;
    EXPECT_STREQ(zBeaconInterface_get(), valid);
    zBeaconInterface_unlock();
  }
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.1"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.1"));
  EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.1");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "10.0.0.1");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.1");
  // Resets the interface to empty so later tests start from the default.
  zBeaconInterface_setAndLock("");
  zBeaconInterface_unlock();
}

}  // namespace
