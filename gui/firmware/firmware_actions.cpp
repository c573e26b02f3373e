// The main window's firmware maintenance: loading an image, the firmware upgrade, direct
// programming with its flash-size choice, and the go-to dialog. The procedures live in the
// core (src/firmware); these handlers guard them, feed them the controls and apply what
// they show.
#include <QFont>

#include "app/main_window.h"
#include "app/scoped_flag.h"
#include "firmware/firmware_image.h"
#include "firmware/goto_dialog.h"
#include "imagebuilder/make_bin_dialog.h"

namespace caspira {

void TForm1::CreateFirmwareControls() {
  // Panel1's caption names the running step, on the title's row, to the right.
  Panel1Caption = new QLabel(Panel1);
  Panel1Caption->setObjectName("Panel1Caption");
  Panel1Caption->setTextFormat(Qt::PlainText);
  Panel1Caption->setGeometry(8, 4, 283, 16);
  Panel1Caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont small = Panel1Caption->font();
  small.setPixelSize(11);
  Panel1Caption->setFont(small);

  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button8, &QPushButton::clicked, this, [this] { Button8Click(); });
  connect(Button9, &QPushButton::clicked, this, [this] { Button9Click(); });
  connect(RadioButton1M, &QRadioButton::clicked, this, [this] { RadioButton1MClick(); });
  connect(RadioButton2M, &QRadioButton::clicked, this, [this] { RadioButton2MClick(); });
  connect(RadioButton4M, &QRadioButton::clicked, this, [this] { RadioButton4MClick(); });
  connect(RadioButton8M, &QRadioButton::clicked, this, [this] { RadioButton8MClick(); });
  connect(StatusBar1, &StatusBar::doubleClicked, this, [this] { StatusBar1DblClick(); });

  // Nothing is written before the user has seen what goes where.
  job_.SetConfirmation([this](const EnclosureDescription& target, const std::string& how) {
    return services_.dialogs.AskYesNo(
        FirmwareWriteQuestion(EnclosureName(target), target, job_.Firmware(), how));
  });
  job_.SetRecords(services_.flashRecords, false);
  job_.SetInhibitor(services_.inhibitor);
}

std::string TForm1::EnclosureName(const EnclosureDescription& enclosure) const {
  const std::optional<std::size_t> slot = registry().Find(enclosure);
  std::string name = slot ? "Device" + std::to_string(*slot + 1) : "the enclosure";
  if (!enclosure.identity.name.empty()) name += " (" + enclosure.identity.name + ")";
  return name;
}

void TForm1::ShowFlashTarget(bool running) {
  if (running && job_.Target()) {
    if (titleBeforeFlashWork_.isEmpty()) titleBeforeFlashWork_ = windowTitle();
    setWindowTitle(L1(state_.WindowTitle + " - writing the firmware of " + EnclosureName(*job_.Target())));
  } else if (!titleBeforeFlashWork_.isEmpty()) {
    setWindowTitle(titleBeforeFlashWork_);
    titleBeforeFlashWork_.clear();
  }
}

std::optional<FirmwareJob::Action> TForm1::BeginFirmwareAction() {
  std::optional<FirmwareJob::Action> action = job_.Begin();
  if (!action) return action;
  for (QWidget* w :
       std::initializer_list<QWidget*>{RadioButton1M, RadioButton2M, RadioButton4M, RadioButton8M})
    w->setEnabled(false);
  return action;
}

void TForm1::BitBtn1Click() {
  const auto action = BeginFirmwareAction();
  if (!action) return;
  RunOpenDialog1();
}

void TForm1::RunOpenDialog1() {
  // Loading happens in the close check; a cancelled dialog leaves the image as it was.
  FileDialogOptions options;
  options.filter = "Binary code (*.bin);;All files (*.*)";
  options.canClose = [this](const std::vector<std::string>& files) { return OpenDialog1CanClose(files); };
  services_.dialogs.OpenFiles(options);
}

bool TForm1::OpenDialog1CanClose(const std::vector<std::string>& files) {
  if (files.empty()) return true;
  const std::string& path = files.front();
  int others = 0;
  for (int i = 0; i < 4; ++i) others += StatusBar1->panelWidth(i);
  StatusBar1->setPanelWidth(4, StatusBar1->width() - others);
  SetStatusText(FileStatusText(path));
  // The old image goes first: a file that fails leaves no image at all.
  job_.Firmware().Release();
  const FirmwareLoad load = LoadFirmwareFile(
      path, firmwareFileOpener_, [this](const Message& message) { services_.dialogs.ShowMessage(message); });
  if (load.checksumText) StatusBar1->setPanelText(0, L1(*load.checksumText));
  if (!load.image.empty()) {
    job_.Firmware().Install(load.image);
    job_.Firmware().file = path;
  }
  return true;
}

void TForm1::ShowProgress(const Progress& progress, Progress::Change change) {
  switch (change) {
    case Progress::Change::Started:
      Label12->setText(L1(progress.Title()));
      Panel1Caption->setText(L1(progress.Caption()));
      ProgressBar1->setMaximum(progress.Total());
      ProgressBar1->setValue(0);
      Panel1->show();
      Timer1->start();
      ShowFlashTarget(true);
      break;
    case Progress::Change::Phase: Panel1Caption->setText(L1(progress.Caption())); break;
    case Progress::Change::Step: break;  // Timer1 copies the count into the bar
    case Progress::Change::Checkpoint:
      ProgressBar1->setValue(progress.Done());
      if (progress.CheckpointStatus()) SetStatusText(*progress.CheckpointStatus());
      break;
    case Progress::Change::Finished:
      Timer1->stop();
      Panel1->hide();
      ShowFlashTarget(false);
      break;
    case Progress::Change::Reset:
      Panel1Caption->setText(L1(progress.Caption()));
      ProgressBar1->setValue(0);
      break;
  }
}

void TForm1::Button2Click() {
  // A user's action, also when the click came through the message pump of periodic work (a
  // detection counting the disks): its boxes wait for their answer.
  const ScopedValue<int> userAction(periodicWork_, 0);
  const auto action = BeginFirmwareAction();
  if (!action) return;
  // How it ended is in its boxes and the status panel.
  static_cast<void>(job_.Upgrade(UpDown1->position(), reporter_, progress_));
}

void TForm1::Button8Click() {
  const ScopedValue<int> userAction(periodicWork_, 0);
  const auto action = BeginFirmwareAction();
  if (!action) return;
  progress_.Reset("");
  if (job_.Firmware().image.empty()) RunOpenDialog1();
  const std::uint32_t startOffset = CheckBox2->isChecked() ? kBootLoaderAreaSize : 0;
  static_cast<void>(job_.DirectProgram(UpDown1->position(), startOffset, reporter_, progress_));
}

void TForm1::SetFlashSize(std::uint32_t size) {
  job_.Firmware().flashSize = size;
  monitor_->SetFlashSize(size);
}

void TForm1::RadioButton1MClick() {
  SetFlashSize(kFlashSize1M);
}

void TForm1::RadioButton2MClick() {
  SetFlashSize(kFlashSize2M);
}

void TForm1::RadioButton4MClick() {
  SetFlashSize(kFlashSize4M);
}

void TForm1::RadioButton8MClick() {
  SetFlashSize(kFlashSize8M);
}

void TForm1::StatusBar1DblClick() {
  if (job_.Busy()) return;
  goto_.GotoUnit = GotoUnit::Pending | GotoUnit::Byte;
  {
    TForm3 dialog(goto_, services_.dialogs, this);
    dialog.exec();
  }
  if (const auto sector = GotoSector(goto_.GotoUnit, goto_.GotoValue)) goto_.ViewSector = *sector;
}

void TForm1::Button9Click() {
  if (job_.Busy()) return;
  MemoryFileSystem inMemory;  // a window made without a file system (the tests')
  FileSystem& files = services_.files != nullptr ? *services_.files : inMemory;
  TForm2 dialog(job_.Firmware(), subCodes_, services_.dialogs, services_.random, files, this);
  dialog.exec();
}

}  // namespace caspira
