// The real caspira-cli upgrading an enclosure of a simulated world whose flash takes real time
// (its latency model), interrupted as users and services interrupt it: a SIGTERM part way,
// and a reader that stops reading. The work finishes, upgrade mode is left, and the process
// ends with the outcome's code.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/firmware_images.h"
#include "support/process.h"

namespace caspira {
namespace {

using nlohmann::json;

class InterruptedUpgrade : public ::testing::Test {
 protected:
  InterruptedUpgrade() {
    // The upgrade world, its flash fast enough for a test yet slow enough to be caught.
    std::ifstream file(std::string(CASPIRA_SCENARIO_DIR) + "/upgrade.scn");
    std::stringstream text;
    text << file.rdbuf() << "\nlatency 1 on erase-us 8000 program-us 200\n";
    std::ofstream(dir / "world.scn") << text.str();
    testing::WriteBytes(dir / "image.bin", testing::MakeFirmwareImage(0x80000, 21));
  }

  std::vector<std::string> Args() {
    return {"--scenario", dir / "world.scn", "--state-dir", dir / "state", "upgrade",
            "sdb",        dir / "image.bin", "--yes"};
  }
  // The outcome of the attempt as the history has it.
  json LastAttempt() {
    std::ifstream history(dir / "state/firmware-history.jsonl");
    std::string line;
    std::string last;
    while (std::getline(history, line)) last = line;
    return json::parse(last);
  }

  testing::TempDir dir;
};

TEST_F(InterruptedUpgrade, ASigtermWaitsForTheFlashToBeWritten) {
  testing::PipedChild child(CASPIRA_CLI_PATH, Args());
  ASSERT_TRUE(child.started());
  for (std::optional<std::string> line; (line = child.ReadLine());)
    if (line->find("Writing 121 changed sectors") != std::string::npos) break;
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);

  std::string last;
  for (std::optional<std::string> line; (line = child.ReadLine());) last = *line;
  const auto status = child.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string errors = child.Errors();
  EXPECT_NE(errors.find("SIGTERM received; the flash work finishes first (about "), std::string::npos)
      << errors;
  EXPECT_EQ(json::parse(last)["result"], "done") << last;
  EXPECT_EQ(LastAttempt()["outcome"], "done");
}

// `caspira-cli upgrade ... | head -n 2`: the reader goes away after two lines.
TEST_F(InterruptedUpgrade, AReaderThatGoesAwayDoesNotStopTheWork) {
  testing::PipedChild child(CASPIRA_CLI_PATH, Args());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadLine());
  ASSERT_TRUE(child.ReadLine());
  child.CloseOut();

  const auto status = child.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(child.Errors().find("the output could not be written"), std::string::npos);
  const json attempt = LastAttempt();
  EXPECT_EQ(attempt["outcome"], "done");
  EXPECT_EQ(attempt["erased_sectors"], 121);
}

}  // namespace
}  // namespace caspira
