// The Make Bin dialog as the user drives it: its defaults, adding files, editing the list in
// the grid, "Save Bin" and saving (a failed save leaves the previous file whole), the refused
// builds that leave the loaded image alone, and a built image written into a simulated
// enclosure through the main window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/main_window.h"
#include "imagebuilder/make_bin_dialog.h"
#include "platform/linux/local_file_system.h"
#include "sim/sim_world.h"
#include "support/fakes.h"
#include "support/firmware_images.h"
#include "support/gui_support.h"
#include "support/process.h"
#include "support/scripted_dialogs.h"

namespace caspira {
namespace {

using ::testing::ElementsAre;

// A minimal boot-loader file: 0x40 bytes of 0x5C with "FIPS" in the first four bytes and three set
// bytes at offsets 16 to 18. Although AddThree passes it last, it lands in the "Boot Loader" row.
std::vector<std::uint8_t> BootLoader() {
  std::vector<std::uint8_t> bytes(0x40, 0x5C);
  // copy_n takes exactly four chars, so the literal's terminating zero is not copied.
  std::copy_n("FIPS", 4, bytes.begin());
  bytes[16] = 0x00;
  bytes[17] = 0x80;
  bytes[18] = 0x07;
  return bytes;
}

// Reads a whole file as bytes. A missing or unreadable file gives an empty vector, which fails any
// comparison against real content.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // directory_iterator order is unspecified, so sorting keeps the ElementsAre checks stable.
  std::sort(names.begin(), names.end());
  return names;
}

// The host's own file system, with one step failing as a full disk or a refusing directory
// makes it fail: the write after half the bytes, or the rename.
class FailingFiles final : public FileSystem {
 public:
  // None passes every call through to the real file system; the failure tests choose Write or
  // Rename per case.
  enum class Step : std::uint8_t { None, Write, Rename };

  bool Exists(const std::string& path) override { return real.Exists(path); }
  bool ReadFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                std::string& error) override {
    return real.ReadFile(path, maxBytes, bytes, error);
  }
  bool CreateDirectories(const std::string& path, std::string& error) override {
    return real.CreateDirectories(path, error);
  }
  bool CreateNewFile(const std::string& path, std::string& error) override {
    return real.CreateNewFile(path, error);
  }
  bool WriteFile(const std::string& path, std::string_view bytes, std::string& error) override {
    if (failing != Step::Write) return real.WriteFile(path, bytes, error);
    // Half the bytes really reach the file before the failure is reported. This lets the test show
    // that a partial temporary file is removed and the previous image left alone.
    real.WriteFile(path, bytes.substr(0, bytes.size() / 2), error);
    error = "No space left on device";
    return false;
  }
  bool Rename(const std::string& from, const std::string& to, std::string& error) override {
    // The rename fails without moving anything, leaving the complete temporary file for the dialog
    // to remove.
    if (failing != Step::Rename) return real.Rename(from, to, error);
    error = "Permission denied";
    return false;
  }
  void Remove(const std::string& path) override { real.Remove(path); }

  Step failing = Step::None;
  // Every call that is not made to fail goes to the real local file system, so saves land in the
  // test's temporary directory.
  LocalFileSystem real;
};

class MakeBinDialogTest : public ::testing::Test {
 public:
  MakeBinDialogTest() { Open(); }

  // Builds a new dialog over the same firmware, list and services; replacing form destroys the old
  // dialog. firmware and list keep whatever earlier openings left in them, and every member
  // declared before form outlives it.
  void Open() { form = std::make_unique<TForm2>(firmware, list, dialogs, random, fileSystem); }
  std::string File(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    testing::WriteBytes(dir / name, bytes);
    return dir / name;
  }
  // "Add Sub-code" with these files chosen at once.
  void Add(std::vector<std::string> files) {
    // Queues the answer the next open dialog returns, then clicks "Add Sub-code". An empty vector
    // leaves the list unchanged, as the reopening test shows.
    dialogs.openAnswers.push_back(std::move(files));
    form->Button1->click();
  }
  void AddThree() {
    // The grid's code types follow the two characters after each name's first letter: A01 gives
    // 01h, B02 gives 02h, and X1A later gives 1Ah.
    Add({File("A01.BIN", std::vector<std::uint8_t>(40, 0xA1)),
         File("B02.BIN", std::vector<std::uint8_t>(60, 0xB2)), File("SPIHEAD.BIN", BootLoader())});
  }
  // Takes the column first and the row second, the reverse of QTableWidget::item. Row 0 holds the
  // headers and column 0 the row labels.
  QString Cell(int col, int row) const { return form->StringGrid1->item(row, col)->text(); }
  std::vector<QString> Column(int col) const {
    std::vector<QString> cells;
    // Rows 1 to 4 are the boot-loader row and the first three sub-code rows.
    for (int row = 1; row <= 4; ++row) cells.push_back(Cell(col, row));
    return cells;
  }
  // Returns a copy, so a later build cannot change an image a test has already taken.
  std::vector<std::uint8_t> Image() const { return firmware.image; }

  LoadedFirmware firmware;
  makebin::SubCodeList list;
  testing::ScriptedDialogs dialogs;
  testing::FakeRandom random;
  testing::TempDir dir;
  FailingFiles fileSystem;
  std::unique_ptr<TForm2> form;
};

TEST_F(MakeBinDialogTest, OpensWithItsDefaults) {
  TForm2& f = *form;
  EXPECT_EQ(f.windowTitle(), "Make Bin");
  EXPECT_EQ(f.PageControl1->tabText(0), "Make");
  EXPECT_EQ(f.PageControl1->tabText(1), "Setting");
  EXPECT_TRUE(f.CheckBox1->isChecked());
  EXPECT_EQ(f.CheckBox1->text(), "Bin Size Auto-detected");
  EXPECT_EQ(f.GroupBox1->title(), "  Bin Size  ");
  for (QRadioButton* b : {f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4}) {
    EXPECT_FALSE(b->isChecked());
    EXPECT_FALSE(b->isEnabled());
  }
  EXPECT_FALSE(f.GroupBox1->isEnabled());
  // Unticking auto-detect enables the size radio buttons, and ticking it again disables them.
  f.CheckBox1->click();
  EXPECT_TRUE(f.RadioButton3->isEnabled());
  f.CheckBox1->click();
  EXPECT_FALSE(f.RadioButton3->isEnabled());
  EXPECT_EQ(f.Button2->text(), "Save Bin");
  EXPECT_EQ(f.Button1->text(), "Add Sub-code");
  // There are 12 rows: the header, the boot loader, and SubCode-0 to SubCode-9.
  EXPECT_EQ(f.StringGrid1->rowCount(), 12);
  EXPECT_EQ(f.StringGrid1->columnCount(), 4);
  EXPECT_EQ(f.StringGrid1->columnWidth(2), 72);
  EXPECT_EQ(f.StringGrid1->rowHeight(5), 20);
  EXPECT_EQ(Cell(1, 0), "Subcode file");
  EXPECT_EQ(Cell(2, 0), "Code Type");
  EXPECT_EQ(Cell(3, 0), "Update Flag");
  EXPECT_EQ(Cell(0, 1), "Boot Loader");
  EXPECT_EQ(Cell(0, 2), "SubCode-0");
  EXPECT_EQ(Cell(0, 11), "SubCode-9");
  EXPECT_TRUE(f.Edit1->isHidden());
  EXPECT_TRUE(f.ComboBox1->isHidden());
  EXPECT_EQ(f.ComboBox1->itemText(0), "FALSE");
  EXPECT_EQ(f.ComboBox1->itemText(1), "TRUE");
  EXPECT_EQ(f.CheckBox2->text(), "RAID Mode setting by  jumper");
  EXPECT_TRUE(f.CheckBox2->isChecked());
  EXPECT_EQ(f.CheckBox3->text(), "QX7100B chip");
  EXPECT_TRUE(f.CheckBox3->isChecked());
  EXPECT_EQ(f.Edit2->text(), "1");
  EXPECT_EQ(f.Edit3->text(), "2000");
  EXPECT_EQ(f.Edit4->text(), "1");
  EXPECT_EQ(f.Edit5->text(), "50");
  EXPECT_FALSE(f.CheckBox4->isChecked());
  EXPECT_FALSE(f.CheckBox5->isChecked());
  ASSERT_EQ(f.StatusBar1->panelCount(), 4);
  EXPECT_EQ(f.StatusBar1->panelWidth(3), 130);
  // The dialog seeds its random source once, on construction.
  EXPECT_EQ(random.seeds.size(), 1u);
}

TEST_F(MakeBinDialogTest, AddingThreeFilesAtOnceAndReopeningKeepsOnlyTheBootLoader) {
  AddThree();
  // openOptions records the settings of each open dialog shown, one per click.
  ASSERT_EQ(dialogs.openOptions.size(), 1u);
  EXPECT_TRUE(dialogs.openOptions[0].multiSelect);
  EXPECT_EQ(dialogs.openOptions[0].filter, "Binary code (*.bin)|*.bin|All files (*.*)|*.*");
  EXPECT_EQ(dialogs.openOptions[0].initialDir, QDir::homePath().toStdString());
  // count covers only sub-codes, so three files give 2, with the boot loader outside the count.
  EXPECT_EQ(list.count, 2);
  EXPECT_THAT(Column(1), ElementsAre("SPIHEAD.BIN", "A01.BIN", "B02.BIN", ""));
  EXPECT_THAT(Column(2), ElementsAre("", "01h", "02h", ""));
  EXPECT_THAT(Column(3), ElementsAre("", "TRUE", "TRUE", ""));

  Open();
  // Reopening empties the sub-codes, but entries[0] still holds the boot-loader path, so its row
  // stays filled.
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.entries[0].path, dir / "SPIHEAD.BIN") << "the boot loader is kept between openings";
  Add({});  // cancelled
  EXPECT_THAT(Column(1), ElementsAre("SPIHEAD.BIN", "", "", ""));
}

TEST_F(MakeBinDialogTest, EditingTheListInTheGrid) {
  AddThree();
  Add({File("X1A.BIN", {1})});
  QTableWidget* grid = form->StringGrid1;

  // Selecting shows the entry in the status bar.
  grid->setCurrentCell(2, 1);
  // Row 2 is entries[1]: panel 2 shows index 1 and panel 3 the file path. On the code-type column,
  // panel 3 instead shows the code as bare hex, "1A" for X1A.BIN.
  EXPECT_EQ(form->StatusBar1->panelText(2), "1");
  EXPECT_EQ(form->StatusBar1->panelText(3), QString::fromStdString(dir / "A01.BIN"));
  grid->setCurrentCell(4, 2);
  EXPECT_EQ(form->StatusBar1->panelText(3), "1A");

  // Enter on row 1 does nothing; on a code type it opens Edit1 over the cell.
  grid->setCurrentCell(1, 2);
  QTest::keyClick(grid, Qt::Key_Return);
  EXPECT_TRUE(form->Edit1->isHidden());
  grid->setCurrentCell(2, 2);
  QTest::keyClick(grid, Qt::Key_Return);
  ASSERT_FALSE(form->Edit1->isHidden());
  EXPECT_EQ(form->Edit1->text(), "01h");
  form->Edit1->setText("18");  // decimal
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_TRUE(form->Edit1->isHidden());
  // Text without a trailing h is read as decimal, so 18 is stored as 0x12 and shown back as "12h".
  EXPECT_EQ(list.entries[1].codeType, 18);
  EXPECT_EQ(Cell(2, 2), "12h");
  // The cell's own text reads back as hexadecimal.
  form->StringGrid1DblClick();
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  // Confirming the unchanged "12h" keeps 0x12, so the h suffix survives a round trip.
  EXPECT_EQ(list.entries[1].codeType, 0x12);

  // The update flag through the combo box.
  grid->setCurrentCell(3, 3);
  form->StringGrid1DblClick();
  ASSERT_FALSE(form->ComboBox1->isHidden());
  // Index 1 is "TRUE", the flag each added file starts with.
  EXPECT_EQ(form->ComboBox1->currentIndex(), 1);
  form->ComboBox1Select(0);
  EXPECT_TRUE(form->ComboBox1->isHidden());
  EXPECT_EQ(Cell(3, 3), "FALSE");

  // "+" moves up, "-" down (not from the last filled row), Delete removes.
  grid->setCurrentCell(3, 1);
  QTest::keyClick(grid, '+');
  // The cursor follows the moved entry: B02.BIN goes from row 3 to row 2.
  EXPECT_EQ(grid->currentRow(), 2);
  EXPECT_THAT(Column(1), ElementsAre("SPIHEAD.BIN", "B02.BIN", "A01.BIN", "X1A.BIN"));
  grid->setCurrentCell(4, 1);
  QTest::keyClick(grid, '-');
  // Row 4 is the last filled row, so '-' leaves both the order and the cursor in place.
  EXPECT_EQ(grid->currentRow(), 4);
  grid->setCurrentCell(1, 1);
  QTest::keyClick(grid, '-');
  // The boot-loader row can move down too: SPIHEAD.BIN swaps with B02.BIN and the cursor follows
  // it to row 2.
  EXPECT_EQ(grid->currentRow(), 2);
  EXPECT_THAT(Column(1), ElementsAre("B02.BIN", "SPIHEAD.BIN", "A01.BIN", "X1A.BIN"));
  QTest::keyClick(grid, Qt::Key_Delete);
  // Delete removes the entry under the cursor, SPIHEAD.BIN in row 2, taking count from 3 to 2. Row
  // 1 then shows B02.BIN with an empty code-type cell.
  EXPECT_EQ(list.count, 2);
  EXPECT_THAT(Column(1), ElementsAre("B02.BIN", "A01.BIN", "X1A.BIN", ""));
  EXPECT_THAT(Column(2), ElementsAre("", "12h", "1Ah", ""));
}

TEST_F(MakeBinDialogTest, SaveBinInstallsTheImageAndSavesItUnderABinName) {
  struct Case {
    const char* chosen;
    const char* written;
  };
  // Whatever name the user chooses, the file is written as image.bin: .dat is replaced, a bare
  // name gets .bin, and .bin is kept.
  for (const Case& c :
       {Case{"image.dat", "image.bin"}, Case{"image", "image.bin"}, Case{"image.bin", "image.bin"}}) {
    SCOPED_TRACE(c.chosen);
    // The file is prewritten with 100 bytes, so the comparison below proves the whole file was
    // replaced, not patched.
    testing::WriteBytes(dir / "image.bin", std::vector<std::uint8_t>(100, 0x01));  // replaced whole
    Open();
    AddThree();
    // The trailing H marks hex, so 0x7D0 is 2000; the checks below find it stored low byte first
    // as D0 07 at 0x78000 + 109.
    form->Edit3->setText("7D0H");
    dialogs.saveAnswers.push_back(dir / c.chosen);
    form->Button2->click();
    EXPECT_TRUE(dialogs.shown.empty());
    ASSERT_EQ(firmware.image.size(), 0x80000u);
    // 491520 is 0x78000 and 524288 is 0x80000, the full image size asserted above.
    EXPECT_EQ(form->StatusBar1->panelText(1), "491520");
    EXPECT_EQ(form->StatusBar1->panelText(0), "524288");
    EXPECT_EQ(form->StatusBar1->panelText(2), "524288");
    EXPECT_EQ(form->StatusBar1->panelText(3), QString::fromStdString("Svae File OK :" + dir / c.written));
    EXPECT_EQ(form->result(), QDialog::Accepted) << "Save Bin closes the dialog";
    EXPECT_EQ(ReadAll(dir / c.written), Image());
    EXPECT_THAT(Names(dir.path()), ElementsAre("A01.BIN", "B02.BIN", "SPIHEAD.BIN", "image.bin"))
        << "no temporary file left";
    EXPECT_EQ(Image()[0x78000 + 109], 0xD0);
    EXPECT_EQ(Image()[0x78000 + 110], 0x07);
    EXPECT_EQ(dialogs.saveOptions.back().initialDir, QDir::homePath().toStdString());
  }
  // The chosen image.dat name is never created on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "image.dat"));
}

TEST_F(MakeBinDialogTest, AFileThatCannotBeCreatedKeepsTheBuiltImage) {
  AddThree();
  // The folder does not exist, so the file cannot be created. The built image is installed anyway,
  // as the size check shows.
  dialogs.saveAnswers.push_back(dir / "no-such-folder/image");
  form->Button2->click();
  EXPECT_THAT(dialogs.shown,
              ElementsAre(Message{"Fail to create file", "Error", MessageIcon::Error, MessageOwner::None}));
  // Panel 3 holds the adjusted path with no success prefix.
  EXPECT_EQ(form->StatusBar1->panelText(3), QString::fromStdString(dir / "no-such-folder/image.bin"));
  EXPECT_EQ(firmware.image.size(), 0x80000u);
}

// A write that runs out of space half way, or a rename the directory refuses: the previous
// image stays byte for byte, the box names the file and why, panel 3 claims nothing, and the
// temporary file is gone.
TEST_F(MakeBinDialogTest, AFailedSaveLeavesThePreviousFileAndSaysWhy) {
  struct Case {
    FailingFiles::Step failing;
    const char* reason;
  };
  // The previous file is 0x1000 bytes of 0x6E, so it can be told apart from any built image after
  // each failure.
  const std::vector<std::uint8_t> previous(0x1000, 0x6E);
  for (const Case& c : {Case{FailingFiles::Step::Write, "No space left on device"},
                        Case{FailingFiles::Step::Rename, "Permission denied"}}) {
    SCOPED_TRACE(c.reason);
    testing::WriteBytes(dir / "image.bin", previous);
    // fileSystem lives in the fixture, so the failing step set here applies to the dialog that
    // Open builds below.
    fileSystem.failing = c.failing;
    // dialogs is shared across iterations, so the messages from earlier cases are cleared first.
    dialogs.shown.clear();
    Open();
    AddThree();
    dialogs.saveAnswers.push_back(dir / "image.bin");
    form->Button2->click();
    const std::string path = dir / "image.bin";
    EXPECT_THAT(dialogs.shown, ElementsAre(Message{"Fail to save file " + path + ": " + c.reason, "Error",
                                                   MessageIcon::Error, MessageOwner::None}));
    EXPECT_EQ(ReadAll(path), previous);
    EXPECT_EQ(form->StatusBar1->panelText(3), QString::fromStdString(path));
    EXPECT_THAT(Names(dir.path()), ElementsAre("A01.BIN", "B02.BIN", "SPIHEAD.BIN", "image.bin"));
    EXPECT_EQ(firmware.image.size(), 0x80000u) << "the built image stays loaded";
  }
}

// The temporary file is always a new one: a file of the user's at its name is not written
// over, and a link there is not followed.
TEST_F(MakeBinDialogTest, TheTemporaryFileNeverTakesOverAnExistingName) {
  // The names image.bin.1.tmp and image.bin.2.tmp are already taken, one by a plain file and one
  // by a symbolic link.
  testing::WriteBytes(dir / "image.bin.1.tmp", {0x11});
  testing::WriteBytes(dir / "elsewhere", {0x22});
  // Following this link would overwrite "elsewhere"; the checks below find it still holding 0x22.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "image.bin.2.tmp").c_str()), 0);
  AddThree();
  dialogs.saveAnswers.push_back(dir / "image.bin");
  form->Button2->click();
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(form->StatusBar1->panelText(3), QString::fromStdString("Svae File OK :" + dir / "image.bin"));
  EXPECT_EQ(ReadAll(dir / "image.bin"), Image());
  EXPECT_EQ(ReadAll(dir / "image.bin.1.tmp"), std::vector<std::uint8_t>{0x11});
  EXPECT_EQ(ReadAll(dir / "elsewhere"), std::vector<std::uint8_t>{0x22});
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "image.bin.2.tmp"));
  // Besides the two names planted above, no other temporary file remains after the save.
  EXPECT_THAT(Names(dir.path()), ElementsAre("A01.BIN", "B02.BIN", "SPIHEAD.BIN", "elsewhere", "image.bin",
                                             "image.bin.1.tmp", "image.bin.2.tmp"));
}

// A build that fails or is refused leaves the loaded image exactly as it was, and the dialog
// open; it never installs a half-built image.
TEST_F(MakeBinDialogTest, AFailedBuildLeavesTheLoadedImageUntouched) {
  // The image is installed once, before the loop; the fixture's firmware keeps it through every
  // case.
  const std::vector<std::uint8_t> loaded = testing::MakeFirmwareImage(0x80000, 3);
  firmware.Install(loaded);
  struct Case {
    const char* what;
    std::function<void(MakeBinDialogTest&)> setUp;
  };
  // GONE01.BIN is never written, "5O" contains a letter O, unticking auto-detect leaves no size
  // chosen, and RadioButton1 picks the size the case name calls too small.
  const std::vector<Case> cases = {
      {"a sub-code that does not open", [](MakeBinDialogTest& t) { t.Add({t.dir / "GONE01.BIN"}); }},
      {"an invalid number", [](MakeBinDialogTest& t) { t.form->Edit5->setText("5O"); }},
      {"no size chosen", [](MakeBinDialogTest& t) { t.form->CheckBox1->click(); }},
      {"a size below the record area",
       [](MakeBinDialogTest& t) {
         t.form->CheckBox1->click();
         t.form->RadioButton1->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    AddThree();
    dialogs.shown.clear();
    c.setUp(*this);
    form->Button2->click();
    // Each refused build shows exactly one message box.
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(Image(), loaded);
    // saveOptions is never cleared, so this check holds across all cases: none of them reached the
    // save dialog.
    EXPECT_TRUE(dialogs.saveOptions.empty()) << "no save dialog";
    EXPECT_NE(form->result(), QDialog::Accepted);
  }
}

// The main window's hidden "Make BIN" button opens the dialog; the image it builds loads
// through "Load Firmware " and "Start Upgrade" writes it into a simulated enclosure.
TEST(MakeBinFromTheMainWindow, ABuiltImageUpgradesAnEnclosure) {
  testing::FakeClock clock;
  sim::SimWorld world{clock};
  testing::ScriptedDialogs dialogs;
  testing::FakeRandom random;
  testing::TempDir dir;
  LocalFileSystem files;
  // One simulated enclosure is added; the next line drains any pending device-change
  // notifications, so the window starts without one queued.
  world.AddEnclosure(1, sim::EnclosureConfig{});
  world.DeviceChanges()->TakeNotifications();
  ProgramServices services{world, dialogs, clock, random};
  services.files = &files;
  TForm1 form(services);
  // Timer4 is stopped so that the test fires its tick itself once detection has finished.
  form.Timer4->stop();
  ASSERT_TRUE(testing::PumpUntil([&] { return form.state().DetectDone.load(); }));
  // One manual tick registers the detected enclosure.
  form.Timer4Timer();
  ASSERT_EQ(form.registry().DeviceCount, 1);
  // Waits until every request flag has cleared before the dialog is used.
  ASSERT_TRUE(testing::PumpUntil([&] { return form.state().RequestFlags == 0; }));

  testing::WriteBytes(dir / "SPIHEAD.BIN", BootLoader());
  testing::WriteBytes(dir / "SUB12.BIN", std::vector<std::uint8_t>(3000, 0x12));
  dialogs.openAnswers.push_back({dir / "SPIHEAD.BIN", dir / "SUB12.BIN"});
  dialogs.saveAnswers.push_back(dir / "built");
  bool opened = false;
  // Button9Click runs the dialog modally, so this zero-delay timer fires inside the dialog's event
  // loop. It finds the dialog and drives "Add Sub-code" and "Save Bin" with the queued answers.
  QTimer::singleShot(0, [&opened] {
    if (auto* d = qobject_cast<TForm2*>(QApplication::activeModalWidget())) {
      opened = true;
      d->Button1->click();
      d->Button2->click();
    }
  });
  form.Button9Click();
  ASSERT_TRUE(opened);
  // The built image is installed in the main window's firmware job and also written to built.bin.
  const std::vector<std::uint8_t> built = form.job().Firmware().image;
  ASSERT_EQ(built.size(), 0x80000u);
  EXPECT_EQ(ReadAll(dir / "built.bin"), built);

  // Busy: the button opens nothing.
  std::optional<FirmwareJob::Action> busy = form.job().Begin();
  bool openedWhileBusy = false;
  QTimer::singleShot(0, [&openedWhileBusy] {
    if (auto* d = qobject_cast<TForm2*>(QApplication::activeModalWidget())) {
      openedWhileBusy = true;
      d->reject();
    }
  });
  form.Button9Click();
  // Button9Click returned without opening a dialog, so the queued timer runs here and finds no
  // modal widget.
  QCoreApplication::processEvents();
  EXPECT_FALSE(openedWhileBusy);
  busy.reset();

  dialogs.openAnswers.push_back({dir / "built.bin"});
  // "Load Firmware " reads built.bin back into the job.
  form.BitBtn1->click();
  ASSERT_EQ(form.job().Firmware().image.size(), 0x80000u);
  dialogs.yesNoAnswers = {true};  // the question before the write
  form.Button2->click();
  // The enclosure's flash now holds exactly the image the dialog built.
  EXPECT_EQ(world.Flash(1), built);
}

// Both tabs with three files added, for the eye.
TEST_F(MakeBinDialogTest, Screenshot) {
  AddThree();
  // A sub-code row is selected so that its status bar text appears in the pictures.
  form->StringGrid1->setCurrentCell(2, 2);
  form->show();
  ASSERT_TRUE(form->grab().save("/tmp/makebin_make.png"));
  form->PageControl1->setCurrentIndex(1);
  ASSERT_TRUE(form->grab().save("/tmp/makebin_setting.png"));
}

}  // namespace
}  // namespace caspira
