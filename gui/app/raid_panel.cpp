// The RAID panel of the main window: status polling, monitoring, the presentation of the
// status record, and the settings and scan controls.
#include <algorithm>

#include "app/main_window.h"
#include "device/device_slot.h"
#include "model/status_presentation.h"
#include "raid/raid_status_record.h"
#include "raid/request_flags.h"

namespace caspira {
namespace {

void Apply(QLabel* label, const LabelUpdate& update) {
  if (update.text) label->setText(L1(*update.text));
  if (update.color) SetColor(label, QColor(update.color->red, update.color->green, update.color->blue));
  if (update.enabled) label->setEnabled(*update.enabled);
}

void Apply(QCheckBox* box, const CheckBoxUpdate& update) {
  // Setting the box from code raises no settings write: only `clicked` does, and the
  // program never emits it.
  if (update.checked) box->setChecked(*update.checked);
}

void Apply(QPushButton* button, const ButtonUpdate& update) {
  if (update.caption) button->setText(L1(*update.caption));
  if (update.visible) button->setVisible(*update.visible);
}

}  // namespace

void TForm1::ConnectMonitoringControls() {
  connect(Button10, &QPushButton::clicked, this, [this] { Button10Click(); });
  connect(Button11, &QPushButton::clicked, this, [this] { Button11Click(); });
  // `clicked`, not `toggled`: the presentation sets these boxes from the device's record,
  // and that must never count as the user asking for a write.
  connect(CheckBox6, &QCheckBox::clicked, this, [this] { CheckBox6Click(); });
  connect(CheckBox7, &QCheckBox::clicked, this, [this] { CheckBox7Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
}

void TForm1::PollDevices() {
  AppState& s = state_;
  const auto boxes = DeviceCheckBoxes();
  PollHooks hooks;
  hooks.enabled = [&boxes](std::size_t slot) { return boxes[slot]->isChecked(); };
  hooks.answered = [this](std::size_t slot) {
    PageControl1->setPageTabVisible(static_cast<int>(slot), true);
  };
  hooks.failed = [this](std::size_t, const Error& error) { ReportError(error); };
  // Clearing the box runs its handler, which hides the tab and resets the count.
  hooks.dropped = [this, &boxes](std::size_t slot) {
    boxes[slot]->setChecked(false);
    PageControl1->setPageTabVisible(static_cast<int>(slot), false);
  };
  // The device being upgraded is left out.
  const PollResult result = monitor_->Poll(hooks, job_.Target());
  // The window's current device is the last one the cycle came to.
  if (result.lastVisited) s.CurrentSlot = static_cast<std::int32_t>(*result.lastVisited);
  RecordEvents(result);
  if (result.answeredMask != 0) {
    PresentStatus(monitor_->StartupPending());
    return;
  }
  // Nothing answered. While some device is still working through its retries, or another
  // program holds one for a while (a firmware upgrade), the cycles go on; otherwise there is
  // nothing left to monitor.
  if (!result.retrying && !result.held) StopMonitoring();
}

void TForm1::Button10Click() {
  AppState& s = state_;
  // Poll at once and keep polling; a settings or scan request still waiting is dropped.
  s.RequestFlags = RequestFlag::Poll | RequestFlag::Monitoring;
  for (std::size_t slot = 0; slot < kShownDevices; ++slot) monitor_->Watch(slot).pendingSettings.reset();
  // No firmware work while monitoring: the device selector and the flash buttons lock.
  for (QWidget* w : std::initializer_list<QWidget*>{Button10, Button8, BitBtn1, Button2, UpDown1, CheckBox2})
    w->setEnabled(false);
  Button11->setEnabled(true);
  Timer2->start();
}

void TForm1::Button11Click() {
  StopMonitoring();
}

void TForm1::StopMonitoring() {
  AppState& s = state_;
  Timer2->stop();
  s.RequestFlags = 0;
  for (std::size_t slot = 0; slot < kShownDevices; ++slot) monitor_->Watch(slot).pendingSettings.reset();
  if (registry().DeviceCount > 0) {
    Button10->setEnabled(true);
    Button11->setEnabled(false);
    BitBtn1->setEnabled(true);
    Button2->setEnabled(true);
    // The firmware functions work on the device the selector names again.
    s.CurrentSlot = UpDown1->position();
    const DeviceSlot current =
        registry().DeviceSlots[static_cast<std::size_t>(std::clamp(s.CurrentSlot, 0, kMaxDeviceSlots - 1))];
    if (SlotIsEnclosure(current)) Button8->setEnabled(true);
    UpDown1->setEnabled(true);
  } else {
    for (QWidget* w : std::initializer_list<QWidget*>{Button10, Button11, BitBtn1, Button2, Button8})
      w->setEnabled(false);
  }
}

void TForm1::PresentStatus(bool force) {
  AppState& s = state_;
  const int page = PageControl1->activePageIndex();
  if (page < 0 || page >= kShownDevices) return;  // no device shown
  const auto slot = static_cast<std::size_t>(page);
  const RaidStatusView view = monitor_->Present(slot);
  const WatchedEnclosure& watch = monitor_->Watch(slot);
  PresentStatusInput input;
  input.firmwareRevisionText = s.FirmwareRevisionText;
  input.force = force;
  input.pendingSettings = watch.pendingSettings;
  input.settingsCooldown = watch.settingsCooldown;
  input.state = s.Presentation;
  const StatusPanelUpdate update = PresentRaidStatus(view, input);
  s.Presentation = update.state;
  ApplyStatusPanel(update);
}

void TForm1::ApplyStatusPanel(const StatusPanelUpdate& update) {
  Apply(StaticText5, update.StaticText5);
  Apply(CheckBox6, update.CheckBox6);
  Apply(CheckBox7, update.CheckBox7);
  Apply(Label17, update.Label17);
  Apply(StaticText6, update.StaticText6);
  Apply(StaticText7, update.StaticText7);
  Apply(Label19, update.Label19);
  Apply(Label25, update.Label25);
  Apply(Label24, update.Label24);
  Apply(Label26, update.Label26);
  Apply(Label27, update.Label27);
  Apply(Label18, update.Label18);
  Apply(Button3, update.Button3);
  Apply(Button4, update.Button4);
  Apply(Button1, update.Button1);
}

void TForm1::CheckBox6Click() {
  SettingsBoxClick();
}

void TForm1::CheckBox7Click() {
  SettingsBoxClick();
}

void TForm1::SettingsBoxClick() {
  AppState& s = state_;
  if (s.UpdatingControls) return;
  const int page = PageControl1->activePageIndex();
  if (page < 0 || page >= kShownDevices) return;
  // Both boxes as the user leaves them, for the device of this page: further clicks before
  // the write goes out update the same request, and a click on another page does not
  // touch it.
  monitor_->Watch(static_cast<std::size_t>(page)).pendingSettings =
      SettingsChoice{CheckBox6->isChecked(), CheckBox7->isChecked()};
  s.RequestFlags |= RequestFlag::WriteSettings;
}

bool TForm1::WriteDeviceSettings() {
  AppState& s = state_;
  bool ok = true;
  for (std::size_t slot = 0; slot < kShownDevices; ++slot) {
    std::optional<SettingsChoice>& pending = monitor_->Watch(slot).pendingSettings;
    if (!pending) continue;
    const SettingsChoice choice = *pending;
    // Taken whatever the outcome: a failed write is reported, not repeated.
    pending.reset();
    // The boxes' own changes while the program sets them write nothing.
    if (s.UpdatingControls) {
      ok = false;
      continue;
    }
    if (registry().DeviceCount == 0) {
      ReportError(NoDeviceError());
      ok = false;
      continue;
    }
    s.CurrentSlot = static_cast<std::int32_t>(slot);
    const Status written = monitor_->WriteSettings(slot, choice, [this] { DisableSettingsBoxes(); });
    if (!written) {
      ReportError(written.error());
      ok = false;
    }
  }
  return ok;
}

void TForm1::ScanButtonClick(std::uint8_t disk) {
  AppState& s = state_;
  const int page = PageControl1->activePageIndex();
  if (page < 0 || page >= kShownDevices) return;
  const auto slot = static_cast<std::size_t>(page);
  QPushButton* button = disk == 0 ? Button3 : Button4;
  if (monitor_->Watch(slot).events.scanActive) {
    if (!services_.dialogs.AskYesNo(AppMessage(disk == 0 ? kTerminateScanP0 : kTerminateScanP1, "Message")))
      return;
    button->setText(disk == 0 ? "Start P0 Scan" : "Start P1 Scan");
    s.ScanStart = 0;
  } else {
    button->setText(disk == 0 ? "Stop P0 Scan" : "Stop P1 Scan");
    s.ScanStart = 1;
  }
  s.ScanDisk = disk;
  s.ScanStartLba = 0;
  // The whole volume; with no size known this wraps to all ones, of which 48 bits are sent.
  s.ScanEndLba = DecodeRaidStatusRecord(monitor_->Watch(slot).record).configuredSectors - 1;
  s.ScanSlot = page;
  s.RequestFlags |= RequestFlag::ScanCommand;
}

bool TForm1::SendScanCommand() {
  AppState& s = state_;
  if (registry().DeviceCount == 0) {
    ReportError(NoDeviceError());
    return false;
  }
  s.CurrentSlot = s.ScanSlot;
  const Status sent =
      monitor_->SendScan(static_cast<std::size_t>(std::max(s.ScanSlot, 0)),
                         ScanRequest{s.ScanDisk, s.ScanStart == 1, s.ScanStartLba, s.ScanEndLba},
                         [this] { DisableSettingsBoxes(); });
  if (!sent) ReportError(sent.error());
  return sent.ok();
}

void TForm1::DisableSettingsBoxes() {
  CheckBox6->setEnabled(false);
  CheckBox7->setEnabled(false);
}

void TForm1::ReportError(const Error& error) {
  reporter_.Report(error);
}

void TForm1::SetSettingsAndScanControlsEnabled(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{CheckBox6, CheckBox7, Button3, Button4})
    w->setEnabled(enabled);
}

void TForm1::Timer5Timer() {
  AppState& s = state_;
  const int page = PageControl1->activePageIndex();
  const bool pageCooling = page >= 0 && page < kShownDevices &&
                           monitor_->Watch(static_cast<std::size_t>(page)).settingsCooldown != 0;
  if (monitor_->StartupPending() || registry().DeviceCount == 0) {
    SetSettingsAndScanControlsEnabled(false);
  } else if (s.UpdatingControls) {
    CheckBox7->setEnabled(true);
  } else {
    // A device just written to may still report its old state: its page's controls wait.
    SetSettingsAndScanControlsEnabled(!pageCooling);
  }
  monitor_->TickCooldowns();
}

}  // namespace caspira
