// caspira-sim runs headless over the built-in demo and refuses bad scenario files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace caspira::sim::testing {
namespace {

using caspira::testing::Child;
using caspira::testing::TempDir;

TEST(CaspiraSimTest, HeadlessDemoRunWritesADumpOfTheMainWindow) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dump = dir / "dump.json";
  // The demo runs at --speed 20 and ends itself after --run-for 10; XDG_RUNTIME_DIR points at the
  // temporary directory, where the program keeps its lock file, and Qt's offscreen platform needs
  // no display. The child must exit normally with 0 within 120 seconds before its dump is read.
  Child sim(CASPIRA_SIM_PATH, {"--speed", "20", "--run-for", "10", "--dump", dump},
            {"XDG_RUNTIME_DIR=" + dir.path(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(sim.started());
  const auto status = sim.WaitForExit(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "caspira-sim did not finish";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  QFile file(QString::fromStdString(dump));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  const QJsonObject main = doc.object()["mainWindow"].toObject();
  bool start = false;
  for (const auto control : main["controls"].toArray())
    start = start || control.toObject()["name"].toString() == "Button10";
  EXPECT_TRUE(start) << "the main window's controls are in the dump";
  EXPECT_TRUE(main["statusPanels"].isArray());
}

// More volumes than the drive table holds: the first detection raises the ownerless
// "Drive Count Must less than 20." box, which nobody answers in a headless run.
TEST(CaspiraSimTest, AHeadlessRunEndsOnTimeWithABoxOpenAndTheDumpListsTheBox) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  {
    // The stream lives in its own block so the scenario is flushed and closed before the child
    // reads it.
    std::ofstream scenario(dir / "volumes.scn");
    scenario << "enclosure 1 sata\n";
    // 'C' to 'Z' gives 24 volumes on drive 1, more than the 20 the box text allows.
    for (char letter = 'C'; letter <= 'Z'; ++letter) scenario << "volume " << letter << " drive 1\n";
  }
  const std::string dump = dir / "dump.json";
  Child sim(CASPIRA_SIM_PATH, {"--speed", "20", "--run-for", "10", "--dump", dump, dir / "volumes.scn"},
            {"XDG_RUNTIME_DIR=" + dir.path(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(sim.started());
  const auto status = sim.WaitForExit(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "caspira-sim did not end while the box was open";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  QFile file(QString::fromStdString(dump));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Unlike the first test the parse error is not checked; a bad dump gives an empty object and
  // fails the box assertion, which prints the whole document.
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  const QJsonArray boxes = doc.object()["messageBoxes"].toArray();
  ASSERT_FALSE(boxes.isEmpty()) << doc.toJson().toStdString();
  const QJsonObject box = boxes.first().toObject();
  EXPECT_EQ(box["text"].toString(), "Drive Count Must less than 20.");
  EXPECT_EQ(box["title"].toString(), "");
  EXPECT_EQ(box["buttons"].toArray(), QJsonArray{"OK"});
  EXPECT_FALSE(box["modal"].toBool());
  // The window went on behind the box: the enclosure is shown.
  bool labelled = false;
  for (const auto control : doc.object()["mainWindow"].toObject()["controls"].toArray())
    labelled = labelled || (control.toObject()["name"] == "StaticText1" &&
                            control.toObject()["text"].toString().startsWith("1/1 Device1["));
  EXPECT_TRUE(labelled);
}

// With --start the demo monitors live; --page 2 shows the scanning enclosure.
TEST(CaspiraSimTest, StartAndPageShowTheSecondDevicesScanInTheDump) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dump = dir / "dump.json";
  Child sim(CASPIRA_SIM_PATH, {"--speed", "20", "--start", "--page", "2", "--run-for", "10", "--dump", dump},
            {"XDG_RUNTIME_DIR=" + dir.path(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(sim.started());
  const auto status = sim.WaitForExit(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "caspira-sim did not finish";
  // Only a normal exit is required here; the exit code is not checked.
  ASSERT_TRUE(WIFEXITED(*status));

  QFile file(QString::fromStdString(dump));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject main = QJsonDocument::fromJson(file.readAll()).object()["mainWindow"].toObject();
  QJsonObject controls;
  // Controls are keyed by name; a name met twice keeps the last, and a missing name yields an
  // empty object, so text() then returns an empty string.
  for (const auto control : main["controls"].toArray())
    controls[control.toObject()["name"].toString()] = control.toObject();
  const auto text = [&](const char* name) {
    return controls[name].toObject()["text"].toString().toStdString();
  };
  // The dump reports --page 2 as activePage 1.
  EXPECT_EQ(main["activePage"].toInt(), 1);
  EXPECT_FALSE(controls["Button10"].toObject()["enabled"].toBool()) << "Start was pressed";
  EXPECT_TRUE(controls["Button11"].toObject()["enabled"].toBool());
  // rfind from position 0 can only match at the start, so this is a prefix test for P0 Scan
  // followed by a newline.
  EXPECT_EQ(text("Label18").rfind("P0 Scan\n", 0), 0u) << text("Label18");
  EXPECT_EQ(text("Button3"), "Stop P0 Scan");
  EXPECT_TRUE(controls["Button3"].toObject()["visible"].toBool());
  EXPECT_EQ(text("StaticText6"), "Bad Sector");
  EXPECT_EQ(controls["StaticText6"].toObject()["color"].toString(), "#ff0000");
  EXPECT_EQ(text("StaticText5"), "F/W Rev. 091102.3.C12");
}

// SIGUSR1 writes the dump while the program runs, whole, without ending the run.
TEST(CaspiraSimTest, Sigusr1WritesTheDumpWhileTheProgramRuns) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dump = dir / "dump.json";
  Child sim(CASPIRA_SIM_PATH, {"--speed", "20", "--dump", dump},
            {"XDG_RUNTIME_DIR=" + dir.path(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(sim.started());
  // The program ignores SIGUSR1 from the moment it takes its single-instance lock until the
  // window can answer it; from then on every signal writes a dump. So wait for the lock
  // file, then ask until a dump appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string lock = dir / "caspira-sim.instance.lock";
  while (!std::filesystem::exists(lock) && std::chrono::steady_clock::now() < deadline)
    ASSERT_FALSE(sim.WaitForExit(std::chrono::milliseconds(100)).has_value()) << "caspira-sim ended";
  QJsonObject main;
  // Until a dump file exists, each round sends SIGUSR1 and waits 300 ms; once it opens, it must
  // already parse to a non-empty main window, since a partly written file would parse to nothing.
  while (main.isEmpty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(sim.WaitForExit(std::chrono::milliseconds(300)).has_value()) << "caspira-sim ended";
    QFile file(QString::fromStdString(dump));
    if (file.open(QIODevice::ReadOnly)) {
      main = QJsonDocument::fromJson(file.readAll()).object()["mainWindow"].toObject();
      ASSERT_FALSE(main.isEmpty()) << "a dump is written whole";
    } else {
      kill(sim.pid(), SIGUSR1);
    }
  }
  ASSERT_FALSE(main.isEmpty()) << "no dump after SIGUSR1";
  EXPECT_TRUE(main["statusPanels"].isArray());
  // A zero wait checks that the child is still running; SIGTERM then ends the run the test
  // started.
  EXPECT_FALSE(sim.WaitForExit(std::chrono::milliseconds(0)).has_value()) << "the run goes on";
  sim.Kill(SIGTERM);
}

// Runs caspira-sim with one argument and its error output in a file; returns the exit code.
int RunCapturing(const std::string& arg, const std::string& errorFile) {
  // Each part is wrapped in single quotes for the shell, and only standard error is redirected to
  // the file.
  const std::string command = "'" + std::string(CASPIRA_SIM_PATH) + "' '" + arg + "' 2> '" + errorFile + "'";
  const int status = std::system(command.c_str());
  // A shell ended by a signal, or a failed std::system call, gives -1 instead of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Contents(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CaspiraSimTest, BadScenarioFilesEndWithAClearMessageAndCode2) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir / "bad.scn") << "disk 0\nenclosure 1 sata\nraid 1 mode sideways\n";
  EXPECT_EQ(RunCapturing(dir / "bad.scn", dir / "err1"), 2);
  EXPECT_NE(Contents(dir / "err1").find("bad.scn: line 3: a RAID mode is"), std::string::npos)
      << Contents(dir / "err1");

  // none.scn is never created, so reading it fails.
  EXPECT_EQ(RunCapturing(dir / "none.scn", dir / "err2"), 2);
  EXPECT_NE(Contents(dir / "err2").find("none.scn: cannot be read"), std::string::npos)
      << Contents(dir / "err2");

  // The directory itself as argument takes the third refusal path.
  EXPECT_EQ(RunCapturing(dir.path(), dir / "err3"), 2);
  EXPECT_NE(Contents(dir / "err3").find(": is a directory, not a scenario file"), std::string::npos)
      << Contents(dir / "err3");
}

}  // namespace
}  // namespace caspira::sim::testing
