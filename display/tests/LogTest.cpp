/*
 * Checks Log by capturing its output. Lines are filtered by the package mask, written exactly as
 * formatted and cut at 2047 characters. Nothing reaches stdout or stderr while no output stream is
 * set.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FdCapture.h"
#include "LogCapture.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  std::string Logged() { return log_.Text(); }
  testsupport::LogCapture log_{0};
};

TEST_F(LogTest, PackageMaskFiltersLines) {
  Log::log(0, "always %d\n", 0);
  Log::log(DEBUG_Network_FIRM, "firm before\n");
  Log::ActivatePackage(0x400);
  Log::log(DEBUG_Network_FIRM, "firm after\n");
  // Only the FIRM bit is active here, and that one shared bit is enough for the combined package
  // to pass.
  Log::log(DEBUG_Network_FIRM | DEBUG_Updater, "any shared bit\n");
  Log::log(DEBUG_Updater, "updater\n");
  Log::DeactivatePackage(0x400);
  Log::log(DEBUG_Network_FIRM, "firm deactivated\n");
  EXPECT_EQ(Logged(), "always 0\nfirm after\nany shared bit\n");
}

TEST_F(LogTest, WrittenUnchangedAndCut) {
  const std::string long_text(3000, 'z');
  Log::log(0, "%s", "no newline added");
  Log::log(0, "%s", long_text.c_str());
  // No newline is added between messages, and the 3000-character text is cut to 2047 by the
  // 2048-byte buffer.
  EXPECT_EQ(Logged(), "no newline added" + std::string(2047, 'z'));
}

TEST_F(LogTest, NothingWrittenWithoutOutput) {
  testsupport::FdCapture err(2, testsupport::FdCapture::Kind::Pipe);
  testsupport::FdCapture out(1, testsupport::FdCapture::Kind::Pipe);
  // With no stream set, Log::log returns before formatting, so neither captured descriptor
  // receives anything.
  Log::SetOutput(nullptr);
  Log::log(0, "lost\n");
  EXPECT_EQ(err.Read(), "");
  EXPECT_EQ(out.Read(), "");
}

}  // namespace
