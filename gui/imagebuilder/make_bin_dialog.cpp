/*
 * The Make Bin dialog builds a firmware image and saves it as a file. Its grid shows the shared
 * `SubCodeList`: row 1 holds the boot loader (entry 0), and rows 2 onward hold the sub-codes, so
 * grid row r is entry r-1. `RefreshGrid` rewrites every cell from the list after each change, and
 * the overlay editors `Edit1` and `ComboBox1` write to the list, not to the cells. "Save Bin"
 * passes the list and the settings tab to `makebin::BuildImage`, installs the result into the
 * shared `LoadedFirmware`, then saves it through a save dialog. Grid and `Edit1` keys go through
 * one event filter.
 */
#include "imagebuilder/make_bin_dialog.h"

#include <QDir>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <ctime>
#include <span>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/goto_address.h"
#include "platform/replace_file.h"

namespace caspira {

namespace {

// Returns the same pointer with its type kept, so that creating, naming and placing a widget fit
// in one expression.
template <typename T>
T* Named(T* widget, const char* name, QRect geometry) {
  widget->setObjectName(name);
  widget->setGeometry(geometry);
  return widget;
}

// The starting folder of both file dialogs.
QString HomeFolder() {
  return QDir::homePath();
}

// The label belongs to `parent`, and no pointer to it is kept.
QLabel* Label(const char* text, QWidget* parent, QRect geometry) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(geometry);
  return label;
}

}  // namespace

// Holds references only, so the list and image it changes stay changed after the dialog closes;
// everything passed in must outlive it.
TForm2::TForm2(LoadedFirmware& firmware, makebin::SubCodeList& list, Dialogs& dialogs, Random& random,
               FileSystem& files, QWidget* parent)
    : QDialog(parent), firmware_(firmware), list_(list), dialogs_(dialogs), random_(random), files_(files) {
  setObjectName("Form2");
  setWindowTitle("Make Bin");
  setFixedSize(340, 416);

  PageControl1 = Named(new QTabWidget(this), "PageControl1", {4, 4, 332, 386});
  TabSheet1 = new QWidget;
  TabSheet2 = new QWidget;
  PageControl1->addTab(TabSheet1, "Make");
  PageControl1->addTab(TabSheet2, "Setting");

  CheckBox1 = Named(new QCheckBox("Bin Size Auto-detected", TabSheet1), "CheckBox1", {8, 6, 170, 18});
  CheckBox1->setChecked(true);
  GroupBox1 = Named(new QGroupBox("  Bin Size  ", TabSheet1), "GroupBox1", {8, 26, 312, 42});
  RadioButton1 = Named(new QRadioButton("1M Bits", GroupBox1), "RadioButton1", {6, 18, 72, 18});
  RadioButton2 = Named(new QRadioButton("2M Bits", GroupBox1), "RadioButton2", {82, 18, 72, 18});
  RadioButton3 = Named(new QRadioButton("4M Bits", GroupBox1), "RadioButton3", {158, 18, 72, 18});
  RadioButton4 = Named(new QRadioButton("8M Bits", GroupBox1), "RadioButton4", {234, 18, 72, 18});
  Button2 = Named(new QPushButton("Save Bin", TabSheet1), "Button2", {8, 74, 100, 25});
  Button1 = Named(new QPushButton("Add Sub-code", TabSheet1), "Button1", {116, 74, 100, 25});

  // Twelve rows by four columns: row 0 and column 0 hold titles, row 1 the boot loader, and rows 2
  // to 11 the sub-codes.
  StringGrid1 = Named(new QTableWidget(12, 4, TabSheet1), "StringGrid1", {8, 106, 312, 246});
  StringGrid1->horizontalHeader()->hide();
  StringGrid1->verticalHeader()->hide();
  StringGrid1->horizontalHeader()->setMinimumSectionSize(1);
  StringGrid1->verticalHeader()->setMinimumSectionSize(1);
  StringGrid1->horizontalHeader()->setDefaultSectionSize(kColumnWidth);
  StringGrid1->verticalHeader()->setDefaultSectionSize(kRowHeight);
  // Cells are never edited in place; changes go through the overlay editors into the list.
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  for (int row = 0; row < 12; ++row) {
    for (int col = 0; col < 4; ++col) {
      auto* item = new QTableWidgetItem;
      // The title row and column are fixed: they show titles and are never selected.
      if (row == 0 || col == 0) {
        item->setFlags(Qt::ItemIsEnabled);
        item->setBackground(palette().button());
      }
      StringGrid1->setItem(row, col, item);
    }
  }
  // Lets Delete, Enter, '+' and '-' be taken before the table's own key handling.
  StringGrid1->installEventFilter(this);
  connect(StringGrid1, &QTableWidget::currentCellChanged, this,
          [this](int row, int col, int, int) { StringGrid1SelectCell(col, row); });
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, [this](int, int) { StringGrid1DblClick(); });

  Edit1 = Named(new QLineEdit(TabSheet1), "Edit1", {0, 0, kColumnWidth, kRowHeight});
  Edit1->installEventFilter(this);
  ComboBox1 = Named(new QComboBox(TabSheet1), "ComboBox1", {0, 0, kColumnWidth, kRowHeight});
  // Index 0 is "FALSE" and index 1 is "TRUE"; `ComboBox1Select` stores the index itself as the
  // update flag.
  ComboBox1->addItems({"FALSE", "TRUE"});
  // `activated` fires on a user's choice, even of the same item, but not on `setCurrentIndex`, so
  // opening the editor writes nothing.
  connect(ComboBox1, &QComboBox::activated, this, &TForm2::ComboBox1Select);

  CheckBox2 = Named(new QCheckBox("RAID Mode setting by  jumper", TabSheet2), "CheckBox2", {8, 8, 220, 18});
  CheckBox2->setChecked(true);
  CheckBox3 = Named(new QCheckBox("QX7100B chip", TabSheet2), "CheckBox3", {8, 30, 220, 18});
  CheckBox3->setChecked(true);
  auto* fan = Named(new QGroupBox(" FAN ", TabSheet2), "GroupBox2", {8, 54, 312, 48});
  Label("Supported:", fan, {8, 20, 70, 18});
  Edit2 = Named(new QLineEdit("1", fan), "Edit2", {80, 18, 40, 20});
  Label("Alarm Limit:", fan, {126, 20, 76, 18});
  Edit3 = Named(new QLineEdit("2000", fan), "Edit3", {204, 18, 56, 20});
  Label("RPM", fan, {266, 20, 40, 18});
  auto* thermal = Named(new QGroupBox(" Thermal sensor ", TabSheet2), "GroupBox3", {8, 108, 312, 48});
  Label("Supported:", thermal, {8, 20, 70, 18});
  Edit4 = Named(new QLineEdit("1", thermal), "Edit4", {80, 18, 40, 20});
  Label("Alarm Limit:", thermal, {126, 20, 76, 18});
  Edit5 = Named(new QLineEdit("50", thermal), "Edit5", {204, 18, 56, 20});
  Label("\u2103", thermal, {266, 20, 40, 18});
  auto* functions = Named(new QGroupBox(" Function Supported ", TabSheet2), "GroupBox4", {8, 162, 312, 48});
  CheckBox4 = Named(new QCheckBox("Schedule Backup", functions), "CheckBox4", {8, 20, 130, 18});
  CheckBox5 = Named(new QCheckBox("Fast Backup", functions), "CheckBox5", {150, 20, 130, 18});

  // Panel 0 shows the image size, panel 1 the record offset, panel 2 a row number or size, and
  // panel 3 a path or value.
  StatusBar1 = Named(new StatusBar({80, 80, 30, 130}, this), "StatusBar1", {0, 394, 340, 22});

  connect(CheckBox1, &QCheckBox::clicked, this, &TForm2::CheckBox1Click);
  connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm2::Button2Click);
  FormCreate();
}

QString TForm2::Cell(int col, int row) const {
  return StringGrid1->item(row, col)->text();
}
void TForm2::SetCell(int col, int row, const QString& text) {
  StringGrid1->item(row, col)->setText(text);
}

void TForm2::FormCreate() {
  SetCell(1, 0, "Subcode file");
  SetCell(2, 0, "Code Type");
  SetCell(3, 0, "Update Flag");
  SetCell(0, 1, "Boot Loader");
  // Row i+2 is titled "SubCode-i", so "SubCode-0" on row 2 is list entry 1.
  for (int i = 0; i < kSubCodeSlots; ++i) SetCell(0, i + 2, QString("SubCode-%1").arg(i));
  CheckBox1Click();
  // Every opening starts with an empty list; the boot loader chosen before stays.
  list_.count = 0;
  HideEditors();
  // Seeded anew at each opening, from the clock.
  random_.Seed(static_cast<std::uint32_t>(std::time(nullptr)));
}

// With a count of 2, rows 1 to 3 are filled, where row 1 gets only the file name, and rows 4 to 11
// are cleared. A code type of 26 shows as "1Ah": two hex digits, upper-cased, then the trailing
// "H" lowered.
void TForm2::RefreshGrid() {
  for (int i = 0; i <= list_.count && i <= kSubCodeSlots; ++i) {
    const makebin::SubCodeEntry& entry = list_.entries[static_cast<std::size_t>(i)];
    SetCell(1, i + 1, QString::fromStdString(makebin::FileNamePart(entry.path)));
    if (i >= 1) {
      SetCell(2, i + 1, QString("%1h").arg(entry.codeType, 2, 16, QChar('0')).toUpper().replace("H", "h"));
      SetCell(3, i + 1, entry.updateFlag != 0 ? "TRUE" : "FALSE");
    }
  }
  // Clears the rows past the last entry, so a deleted entry leaves no stale text.
  for (int row = list_.count + 2; row <= 11; ++row)
    for (int col = 1; col <= 3; ++col) SetCell(col, row, {});
}

void TForm2::Button1Click() {
  FileDialogOptions options;
  options.filter = kFilter;
  options.initialDir = HomeFolder().toStdString();
  options.multiSelect = true;
  const std::vector<std::string> files = dialogs_.OpenFiles(options);
  // Each refusal returned is shown in turn, and the grid is redrawn from whatever the list now
  // holds.
  for (const Message& refusal : makebin::AddFiles(list_, files)) dialogs_.ShowMessage(refusal);
  RefreshGrid();
}

// The auto-detect box overrides the radio buttons; with it unchecked and no button checked, the
// size is `None`. The four edits are passed as typed, without parsing.
makebin::BuildSettings TForm2::Settings() const {
  makebin::BuildSettings settings;
  if (CheckBox1->isChecked())
    settings.size = makebin::SizeChoice::Automatic;
  else if (RadioButton1->isChecked())
    settings.size = makebin::SizeChoice::Bits1M;
  else if (RadioButton2->isChecked())
    settings.size = makebin::SizeChoice::Bits2M;
  else if (RadioButton3->isChecked())
    settings.size = makebin::SizeChoice::Bits4M;
  else if (RadioButton4->isChecked())
    settings.size = makebin::SizeChoice::Bits8M;
  else
    settings.size = makebin::SizeChoice::None;
  settings.raidModeByJumper = CheckBox2->isChecked();
  settings.qx7100bChip = CheckBox3->isChecked();
  settings.scheduleBackup = CheckBox4->isChecked();
  settings.fastBackup = CheckBox5->isChecked();
  settings.fanSupported = Edit2->text().toStdString();
  settings.fanAlarmLimit = Edit3->text().toStdString();
  settings.thermalSupported = Edit4->text().toStdString();
  settings.thermalAlarmLimit = Edit5->text().toStdString();
  return settings;
}

void TForm2::Button2Click() {
  const makebin::BuildResult built = makebin::BuildImage(
      list_, Settings(), open_, random_, [this](const Message& message) { dialogs_.ShowMessage(message); });
  // The record offset is shown whenever the build reports one, even when it yields no image.
  if (built.recordOffset) StatusBar1->setPanelText(1, QString::number(*built.recordOffset));
  // A refused or failed build leaves the loaded image as it was, and the dialog open.
  if (built.image.empty()) return;
  // Installed before the save dialog opens, so the image stays loaded even if saving is cancelled
  // or fails.
  firmware_.Install(built.image);
  StatusBar1->setPanelText(0, QString::number(firmware_.image.size()));

  FileDialogOptions options;
  options.filter = kFilter;
  options.initialDir = HomeFolder().toStdString();
  // Returning true closes the save dialog after one attempt whatever the outcome, which shows only
  // in messages and the status bar.
  options.canClose = [this](const std::vector<std::string>& files) {
    if (!files.empty()) SaveDialog1CanClose(files.front());
    return true;
  };
  dialogs_.SaveFile(options);
  // The dialog closes once the save dialog is done, saved or not.
  accept();
}

bool TForm2::SaveDialog1CanClose(const std::string& chosen) {
  // Panel 3 shows the target path and panel 2 the image size before writing starts.
  const std::string path = makebin::BinFileName(chosen);
  StatusBar1->setPanelText(3, QString::fromStdString(path));
  StatusBar1->setPanelText(2, QString::number(firmware_.image.size()));
  // Written beside the chosen file and renamed over it: a full disk or a failed sync never
  // leaves a short image where the user's previous one was.
  const std::span<const std::uint8_t> image = firmware_.image;
  const ReplaceOutcome saved =
      ReplaceFile(files_, path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  // A file that cannot be created gets a short message; any other failure also names the path and
  // the error.
  if (saved.failed == ReplaceOutcome::Failed::Create) {
    dialogs_.ShowMessage({"Fail to create file", "Error", MessageIcon::Error, MessageOwner::None});
    return true;
  }
  if (!saved) {
    // Panel 3 keeps the path alone: nothing was saved, the file there is the old one.
    dialogs_.ShowMessage(
        {"Fail to save file " + path + ": " + saved.error, "Error", MessageIcon::Error, MessageOwner::None});
    return true;
  }
  StatusBar1->setPanelText(3, QString::fromStdString("Svae File OK :" + path));
  return true;
}

// The radio buttons are enabled only while the auto-detect box is unchecked.
void TForm2::CheckBox1Click() {
  const bool manual = !CheckBox1->isChecked();
  for (QWidget* w :
       std::initializer_list<QWidget*>{GroupBox1, RadioButton1, RadioButton2, RadioButton3, RadioButton4})
    w->setEnabled(manual);
}

// Called at the start of almost every grid action, so an editor never stays over a cell it no
// longer belongs to; text in `Edit1` not confirmed with Enter is dropped.
void TForm2::HideEditors() {
  Edit1->hide();
  ComboBox1->hide();
}

// With a count of 3, rows 1 to 4 map to entries 0 to 3; row 0, row 5 and beyond give null.
makebin::SubCodeEntry* TForm2::CurrentEntry() {
  const int row = StringGrid1->currentRow();
  if (row < 1 || row > list_.count + 1) return nullptr;
  return &list_.entries[static_cast<std::size_t>(row - 1)];
}

// Every selection redraws the grid. Panel 2 shows the entry index, so the title row shows -1.
void TForm2::StringGrid1SelectCell(int col, int row) {
  HideEditors();
  RefreshGrid();
  StatusBar1->setPanelText(2, QString::number(row - 1));
  if (row < 1 || row > list_.count + 1) return;
  const makebin::SubCodeEntry& entry = list_.entries[static_cast<std::size_t>(row - 1)];
  if (col == 1) StatusBar1->setPanelText(3, QString::fromStdString(entry.path));
  if (col == 2) StatusBar1->setPanelText(3, QString("%1").arg(entry.codeType, 2, 16, QChar('0')).toUpper());
  if (col == 3) StatusBar1->setPanelText(3, QString::number(entry.updateFlag));
}

void TForm2::StringGrid1DblClick() {
  HideEditors();
  const int row = StringGrid1->currentRow();
  const int col = StringGrid1->currentColumn();
  // Only sub-code rows, columns 2 and 3, are editable; the boot loader row and the name column are
  // not.
  if (row < 2 || row > list_.count + 1 || (col != 2 && col != 3)) return;
  const QRect cell = StringGrid1->visualRect(StringGrid1->model()->index(row, col));
  // Cell coordinates are in the viewport's frame, so they are mapped to `TabSheet1`, the editors'
  // parent, which keeps a scrolled grid aligned.
  const QPoint at = StringGrid1->viewport()->mapTo(TabSheet1, cell.topLeft());
  if (col == 2) {
    Edit1->setGeometry(at.x(), at.y(), kColumnWidth, kRowHeight);
    Edit1->setText(Cell(col, row));
    Edit1->show();
    Edit1->raise();
    Edit1->setFocus();
  } else {
    ComboBox1->setGeometry(at.x(), at.y(), kColumnWidth, kRowHeight);
    // Preselected from the list's value, not the cell text.
    ComboBox1->setCurrentIndex(list_.entries[static_cast<std::size_t>(row - 1)].updateFlag != 0 ? 1 : 0);
    ComboBox1->show();
    ComboBox1->raise();
    ComboBox1->setFocus();
  }
}

void TForm2::StringGrid1KeyDown(int key) {
  HideEditors();
  if (key != kKeyDelete) return;
  // Redraws only when `DeleteEntry` reports a change.
  if (makebin::DeleteEntry(list_, StringGrid1->currentRow())) RefreshGrid();
}

void TForm2::StringGrid1KeyPress(char key) {
  HideEditors();
  const int row = StringGrid1->currentRow();
  const int col = StringGrid1->currentColumn();
  if (key == '\r') {
    StringGrid1DblClick();
  } else if (key == '+') {
    if (makebin::MoveEntryUp(list_, row)) {
      // The current cell follows the moved entry, so the same entry stays selected.
      StringGrid1->setCurrentCell(row - 1, col);
      RefreshGrid();
    }
  } else if (key == '-') {
    if (makebin::MoveEntryDown(list_, row)) {
      StringGrid1->setCurrentCell(row + 1, col);
      RefreshGrid();
    }
  }
}

// The entry is looked up before parsing. The cast keeps the low 8 bits, so 300 is stored as 44;
// with no current entry nothing is stored, but the editor still closes.
bool TForm2::Edit1KeyPress(int key) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  makebin::SubCodeEntry* entry = CurrentEntry();
  try {
    const std::int32_t value = ParseNumber(Edit1->text().toStdString());
    if (entry != nullptr) entry->codeType = static_cast<std::uint8_t>(value);
  } catch (const ConversionError& error) {
    // The editor stays open with the text for correction.
    dialogs_.ShowMessage(AppMessage(error.what(), "Make Bin", MessageIcon::Error));
    return true;
  }
  Edit1->hide();
  RefreshGrid();
  return true;
}

void TForm2::ComboBox1Select(int index) {
  if (makebin::SubCodeEntry* entry = CurrentEntry()) entry->updateFlag = static_cast<std::uint8_t>(index);
  ComboBox1->hide();
  RefreshGrid();
}

// `Edit1` returns whether it took the key, so other keys reach the line edit. In the grid, Delete,
// Enter, '+' and '-' are consumed; any other key closes the editors and goes on to the table.
bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (watched == Edit1) return Edit1KeyPress(key->key());
  if (watched == StringGrid1) {
    if (key->key() == Qt::Key_Delete) {
      StringGrid1KeyDown(kKeyDelete);
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      StringGrid1KeyPress('\r');
      return true;
    }
    // Matched on the typed text, so the main keys and the keypad act alike.
    if (key->text() == "+" || key->text() == "-") {
      StringGrid1KeyPress(key->text().toLatin1().at(0));
      return true;
    }
    HideEditors();
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace caspira
