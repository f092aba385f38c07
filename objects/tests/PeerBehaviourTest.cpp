// The object API against a module that behaves like a real one rather
// than a prompt, tidy peer: late answers, unrelated packets in between,
// duplicated answers, stale I2C answers, sub-indexed options.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "DirectLink.h"
#include "I2CClass.h"
#include "Module.h"
#include "SimTransports.h"
#include "SystemClass.h"

namespace {

using namespace Tolvenar::Helmspire;

// The module's serial: set in its config, used to reach it over loopback, and compared with what
// getSerialNumber reports.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
// The option whose sub-indices 0 to 3 hold the four chip identifier words, word 0 first; sub-index
// 4 is past the end.
constexpr uint8_t kChipIdentifierOption = 39;
constexpr uint8_t kSensorAddress = 0x50;  // an I2C device on the module's bus

class PeerBehaviourTest : public ::testing::Test {
 protected:
  // Builds the simulated module with a known serial, model, name, identifier and one I2C device,
  // serves it over TCP on a port the system picks (port 0, read back through port()), connects the
  // device object, and only then binds the class objects to it.
  void Start(const sim::Faults& faults) {
    sim::ModuleConfig config;
    config.serial = kSerial;
    config.address = kAddress;
    config.model = 0x0C;
    // Thirty characters, within the 32-byte buffer the tests read it into.
    config.name = "A thirty character module name";  // two packets
    config.chip_identifier = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
    module_ = std::make_shared<sim::Module>(config);
    // Four bytes held by the device: a shorter read gets the first ones, and a write replaces
    // them.
    module_->SetI2CDevice(kSensorAddress, {0x12, 0x34, 0x56, 0x78});
    transport_ = std::make_unique<sim::TcpTransport>(module_, "127.0.0.1", 0);
    ASSERT_TRUE(transport_->Start());
    ASSERT_EQ(testsupport::ConnectOverLoopback(device_, kSerial, transport_->port()), aErrNone);
    module_->SetFaults(faults);  // after connecting: the faults are the conversation's
    system_.init(&device_, 0);
    i2c_.init(&device_, 0);
  }

  // Every question the tests ask, each checked against the module's truth.
  void ExpectTrueAnswers() {
    uint32_t serial = 0;
    EXPECT_EQ(system_.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    uint8_t model = 0;
    EXPECT_EQ(system_.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x0C);
    uint8_t name[32];
    size_t count = 0;
    EXPECT_EQ(system_.getName(name, sizeof name, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), count), "A thirty character module name");
    EXPECT_EQ(system_.routeToMe(1), aErrNone);
    const std::array<uint32_t, 4> expected = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
    for (uint8_t j = 0; j < 4; ++j) {
      uint32_t word = 0;
      EXPECT_EQ(system_.getUEI32(kChipIdentifierOption, j, &word), aErrNone) << int(j);
      EXPECT_EQ(word, expected[j]) << int(j);
    }
    EXPECT_EQ(module_->GetCounters().route_to_me, 1);
  }

  std::shared_ptr<sim::Module> module_;
  std::unique_ptr<sim::TcpTransport> transport_;
  Module device_{2, true, 0};
  SystemClass system_;
  I2CClass i2c_;
};

TEST_F(PeerBehaviourTest, PromptModule) {
  Start({});
  ExpectTrueAnswers();
}

TEST_F(PeerBehaviourTest, AnswersComingLateWithinTheTimeOut) {
  sim::Faults faults;
  // Each answer comes 800 ms late, which the test name puts within the time out; both calls must
  // still succeed with the right values.
  faults.slow_reply_ms = 800;
  Start(faults);
  uint32_t serial = 0;
  EXPECT_EQ(system_.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  uint32_t word = 0;
  EXPECT_EQ(system_.getUEI32(kChipIdentifierOption, 2, &word), aErrNone);
  EXPECT_EQ(word, 0xC2C2C2C2u);
}

TEST_F(PeerBehaviourTest, UnrelatedPacketsBetweenTheAnswers) {
  sim::Faults faults;
  faults.unrelated_before_reply = true;
  Start(faults);
  // Run twice: the second round shows that stray packets from the first left nothing that is later
  // taken as an answer.
  ExpectTrueAnswers();
  ExpectTrueAnswers();
}

TEST_F(PeerBehaviourTest, DuplicatedAnswers) {
  sim::Faults faults;
  // Every answer arrives twice; the second round checks that a leftover copy is not taken as the
  // answer to the next question.
  faults.duplicate_replies = true;
  Start(faults);
  ExpectTrueAnswers();
  ExpectTrueAnswers();
}

TEST_F(PeerBehaviourTest, SubIndexOutOfRangeIsTheModulesError) {
  Start({});
  uint32_t word = 0;
  // Sub-index 4 is one past the four words, and the module's refusal comes back as
  // aErrInvalidOption.
  EXPECT_EQ(system_.getUEI32(kChipIdentifierOption, 4, &word), aErrInvalidOption);
}

TEST_F(PeerBehaviourTest, I2CReadReturnsTheDevicesBytes) {
  Start({});
  std::array<uint8_t, 8> buffer;
  // 0xEE marks the bytes the read must leave alone.
  buffer.fill(0xEE);
  ASSERT_EQ(i2c_.read(kSensorAddress, 3, buffer.data()), aErrNone);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0x12, 0x34, 0x56, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  const uint8_t written[2] = {0xAB, 0xCD};
  // The written bytes replace the device's first two, so reading two back gives 0xAB 0xCD.
  EXPECT_EQ(i2c_.write(kSensorAddress, 2, written), aErrNone);
  ASSERT_EQ(i2c_.read(kSensorAddress, 2, buffer.data()), aErrNone);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[1], 0xCD);
  EXPECT_EQ(i2c_.read(0x60, 2, buffer.data()), aErrNotFound);  // nothing at that address
}

TEST_F(PeerBehaviourTest, StaleLongerI2CAnswerIsNotTakenNorCopied) {
  sim::Faults faults;
  faults.stale_i2c_answer_once = true;
  Start(faults);
  // Guard bytes after the two asked for: a 20-byte stale answer must not
  // reach them.
  std::array<uint8_t, 24> buffer;
  buffer.fill(0x99);
  // The read still succeeds and takes the device's fresh bytes 0x12 0x34, not the stale answer.
  ASSERT_EQ(i2c_.read(kSensorAddress, 2, buffer.data()), aErrNone);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x34);
  // Indices 2 to 23, the guard bytes, must still hold 0x99.
  for (size_t i = 2; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0x99) << i;
}

}  // namespace
