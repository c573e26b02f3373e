// The command lines of caspira and caspira-sim: numbers outside what the program's timers can
// take are refused with a message, never passed on to overflow a conversion; the real program
// takes the headless options but neither a speed-up nor a scenario, and leaves Qt's own
// options to Qt.
#include <gtest/gtest.h>

#include "application/command_line.h"

namespace caspira::testing {
namespace {

// The simulated program takes every option at once plus one bare argument, which becomes the
// scenario path. The second parse shows the lower speed bound is inclusive (0.1 is accepted) and
// that a run-for in exponent form (1e-3 seconds) passes, because the only lower rule is "above 0".
TEST(CommandLineTest, TheSimulatedProgramTakesTheOptionsAndTheScenario) {
  std::string error;
  // One `error` string serves every parse in this test; it is read only through the assertion
  // message when a parse returns empty.
  const auto line = ParseProgramCommandLine(
      ProgramKind::Simulated,
      {"--speed", "1000", "--start", "--run-for", "86400", "--dump", "d.json", "--print-log", "my.scn"},
      error);
  // ASSERT, not EXPECT: every following line dereferences the optional, which must not happen when
  // it is empty.
  ASSERT_TRUE(line.has_value()) << error;
  // Exact equality on doubles holds here because 1000 parses to exactly 1000.0.
  EXPECT_EQ(line->speed, 1000.0);
  EXPECT_TRUE(line->pressStart);
  EXPECT_EQ(line->runForSeconds, 86400.0);
  EXPECT_EQ(line->dumpPath, "d.json");
  EXPECT_TRUE(line->printLog);
  EXPECT_EQ(line->scenarioPath, "my.scn");

  const auto slow =
      ParseProgramCommandLine(ProgramKind::Simulated, {"--speed", "0.1", "--run-for", "1e-3"}, error);
  ASSERT_TRUE(slow.has_value()) << error;
  // The parsed text "0.1" and the literal 0.1 round to the same nearest double, so exact
  // comparison is sound.
  EXPECT_EQ(slow->speed, 0.1);
}

// The real program consumes every Caspira option it knows and passes Qt's -platform pair through
// untouched. Options it does not take keep their defaults: scenarioPath stays empty and speed
// stays 1.0.
TEST(CommandLineTest, TheRealProgramTakesTheHeadlessOptionsAndLeavesQtsOwnToQt) {
  std::string error;
  const auto line = ParseProgramCommandLine(
      ProgramKind::Real,
      {"-platform", "offscreen", "--start", "--page", "2", "--run-for", "30", "--screenshot", "s.png",
       "--dump", "d.json", "--print-log", "--log-dir", "/tmp/logs"},
      error);
  ASSERT_TRUE(line.has_value()) << error;
  EXPECT_TRUE(line->pressStart);
  EXPECT_EQ(line->page, 2);
  EXPECT_EQ(line->runForSeconds, 30.0);
  EXPECT_EQ(line->screenshotPath, "s.png");
  EXPECT_EQ(line->dumpPath, "d.json");
  EXPECT_TRUE(line->printLog);
  EXPECT_EQ(line->logDirectory, "/tmp/logs");
  // toolkitArgs holds the Qt option and its value in their original order, and none of the
  // headless options that came after them.
  EXPECT_EQ(line->toolkitArgs, (std::vector<std::string>{"-platform", "offscreen"}));
  EXPECT_TRUE(line->scenarioPath.empty());
  EXPECT_EQ(line->speed, 1.0);

  // A dump without a timed run is written on SIGUSR1.
  const auto dumpOnly = ParseProgramCommandLine(ProgramKind::Real, {"--dump", "d.json"}, error);
  ASSERT_TRUE(dumpOnly.has_value()) << error;
  // runForSeconds is an optional, so it is empty here rather than 0. A value of 0 would be refused
  // if it came from the command line.
  EXPECT_FALSE(dumpOnly->runForSeconds.has_value());

  // Each flag sets only its own field. For "--version", showVersion is true and showHelp false,
  // and the reverse for "--help". Neither flag needs any other option.
  for (const char* arg : {"--version", "--help"}) {
    const auto asked = ParseProgramCommandLine(ProgramKind::Real, {arg}, error);
    ASSERT_TRUE(asked.has_value()) << error;
    EXPECT_EQ(asked->showVersion, std::string(arg) == "--version");
    EXPECT_EQ(asked->showHelp, std::string(arg) == "--help");
  }
}

// One refused command line: the program kind it is parsed for, its arguments, and the exact error
// text expected.
struct BadLine {
  ProgramKind kind;
  std::vector<std::string> args;
  const char* says;
};

class BadCommandLineTest : public ::testing::TestWithParam<BadLine> {};

// The parse must return empty and leave `error` equal to `says` as a whole string. A substring
// match is not enough, so extra words or different quoting fail.
TEST_P(BadCommandLineTest, IsRefusedWithAMessage) {
  std::string error;
  EXPECT_FALSE(ParseProgramCommandLine(GetParam().kind, GetParam().args, error).has_value());
  EXPECT_EQ(error, GetParam().says);
}

// Short aliases that keep each case row of the table on one line.
constexpr ProgramKind kSim = ProgramKind::Simulated;
constexpr ProgramKind kReal = ProgramKind::Real;

// Cases are named by their index (Case0, Case1, ...), so inserting a row renumbers every case
// after it. A non-number ("fast") and a too-small number ("1e-300") get the same range message,
// while a missing value gets that message without the `not "..."` part. -platform is unknown to
// the simulated program, because only the real one passes Qt options on.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadCommandLineTest,
    ::testing::Values(
        BadLine{kSim,
                {"--run-for", "1e10"},
                "--run-for needs a number of seconds above 0, at most 86400, not \"1e10\""},
        BadLine{kSim,
                {"--run-for", "0"},
                "--run-for needs a number of seconds above 0, at most 86400, not \"0\""},
        // NaN and the infinities pass any range check, and a negative number is named.
        BadLine{kReal, {"--run-for", "nan"}, "--run-for must be a finite number, not \"nan\""},
        BadLine{kSim, {"--run-for", "inf"}, "--run-for must be a finite number, not \"inf\""},
        BadLine{kSim, {"--run-for", "-1"}, "--run-for must not be negative, not \"-1\""},
        BadLine{kSim, {"--speed", "NAN"}, "--speed must be a finite number, not \"NAN\""},
        BadLine{kSim, {"--speed", "-Infinity"}, "--speed must be a finite number, not \"-Infinity\""},
        BadLine{kSim, {"--speed", "1e99999"}, "--speed must be a finite number, not \"1e99999\""},
        BadLine{kSim, {"--speed", "1e-300"}, "--speed needs a number from 0.1 to 1000, not \"1e-300\""},
        BadLine{kSim, {"--speed", "1001"}, "--speed needs a number from 0.1 to 1000, not \"1001\""},
        BadLine{kSim, {"--speed", "-4"}, "--speed must not be negative, not \"-4\""},
        BadLine{kSim, {"--speed", "fast"}, "--speed needs a number from 0.1 to 1000, not \"fast\""},
        BadLine{kSim, {"--speed"}, "--speed needs a number from 0.1 to 1000"},
        BadLine{kSim, {"--print-log"}, "--print-log needs --run-for"},
        BadLine{kReal, {"--print-log"}, "--print-log needs --run-for"},
        BadLine{kReal, {"--page", "5"}, "--page needs a device number from 1 to 4, not \"5\""},
        BadLine{kReal, {"--log-dir", ""}, "--log-dir needs a directory"},
        BadLine{kReal, {"--dump"}, "--dump needs a file name"},
        BadLine{kSim, {"--fast"}, "unknown option --fast"},
        BadLine{kSim, {"-platform"}, "unknown option -platform"},
        // The real program runs only over the host's disks, at the real pace.
        BadLine{kReal, {"--speed", "20"}, "unknown option --speed"},
        BadLine{kReal, {"--fast"}, "unknown option --fast"},
        BadLine{kSim, {"a.scn", "b.scn"}, "only one scenario file can be given"}),
    [](const auto& test) { return "Case" + std::to_string(test.index); });

}  // namespace
}  // namespace caspira::testing
