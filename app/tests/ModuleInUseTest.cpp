// A second run of the tool on a module that one run is updating: it says
// who has the module instead of talking over it, and discovery lists the
// module as in use without waiting for it; runs inside its own network
// namespace.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ModuleLock.h"
#include "aError.h"
#include "UpdateFixture.h"

namespace {

using tooltest::kSerial;
using tooltest::UpdateTest;

TEST_F(UpdateTest, ASecondRunSaysTheModuleIsInUse) {
  sim::Faults slow;
  slow.slow_reply_ms = 150;  // the first update lasts several seconds
  AddTarget(slow);
  PublishTwoBuilds();
  ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).exit_code, 0);
  const std::string storage = store_.str() + "/updater";

  testsupport::ProcessResult first;
  std::thread updating([&] { first = Run({"-U", "-d", "40F5849A"}); });
  bool busy = false;
  for (int i = 0; i < 500 && !busy; ++i) {
    busy = ModuleLock::Holder(storage, kSerial).has_value();
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(busy) << "the first update never took the module";

  const testsupport::ProcessResult second = Run({"-U", "-d", "40F5849A"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Module [40F5849A] is in use by another process (updater, process "), std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("did not answer"), std::string::npos) << second.err;

  const testsupport::ProcessResult listed = Run({"-D", "-t", "TCP"});
  EXPECT_EQ(listed.exit_code, 0);
  const std::vector<std::string> lines = tooltest::Lines(listed.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("    40F5849A  [In use by another process (updater, process ", 0), 0u) << listed.out;
  const testsupport::ProcessResult document = Run({"-D", "-t", "TCP", "--json"});
  const nlohmann::json parsed = nlohmann::json::parse(document.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << document.out;
  EXPECT_EQ(parsed["devices"][0]["error"]["code"], aErrBusy);
  EXPECT_NE(parsed["devices"][0]["error"]["in_use_by"].get<std::string>().find("updater"), std::string::npos);

  updating.join();
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_FALSE(ModuleLock::Holder(storage, kSerial)) << "the lock outlived the update";
  // (With every answer 150 ms late, connecting may time out; what matters
  // here is that the module is no longer taken.)
  const testsupport::ProcessResult later = Run({"-U", "-d", "40F5849A"});
  EXPECT_EQ(later.err.find("in use"), std::string::npos) << "a later run found the module still taken: " << later.err;
}

}  // namespace
