// TForm1: the main window. It owns its own state (AppState), the five timers and the two
// background threads, and the application's parts it runs over: the enclosures found, the
// command set, the monitor and the firmware job. It applies what they compute to its
// controls.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/widgets.h"
#include "application/enclosures.h"
#include "application/event_notice.h"
#include "application/firmware_job.h"
#include "application/monitor_cycle.h"
#include "controller/enclosure_commands.h"
#include "device/discovery.h"
#include "device/progress.h"
#include "device/reporter.h"
#include "device/transport.h"
#include "firmware/firmware_loader.h"
#include "firmware/goto_address.h"
#include "imagebuilder/image_builder.h"
#include "platform/clock.h"
#include "platform/desktop_notifier.h"
#include "platform/device_host.h"
#include "platform/dialogs.h"
#include "platform/file_system.h"
#include "platform/memory_file_system.h"
#include "platform/random.h"
#include "raid/event_recorder.h"
#include "raid/log_file_store.h"

namespace caspira {

class DriveDetectThread;
class TRaidThread;

// What the program runs over: the host's disks (real or simulated), the dialogs, the
// clock and the random source.
struct ProgramServices {
  DeviceHost& host;
  Dialogs& dialogs;
  Clock& clock;
  Random& random;
  // Timers and thread periods run this many times faster (the simulated demo only).
  double speed = 1.0;
  // The daily event logs: the file system they go through and their directory. Without a
  // file system the log is kept in memory only, as the tests' windows do.
  FileSystem* logFiles = nullptr;
  std::string logDirectory{};
  // Waits for other programs' locks; null: real time.
  Waiter* waiter = nullptr;
  // Where the files the user saves go (Make Bin's image); null: kept in memory, as the tests'
  // windows do.
  FileSystem* files = nullptr;
  // The history of firmware writes, and what holds off shutdown and sleep meanwhile; null:
  // neither (the tests' windows, the simulated program's inhibitor).
  FlashRecords* flashRecords = nullptr;
  Inhibitor* inhibitor = nullptr;
  // While it monitors and is not the active window, the events that matter are told on the
  // desktop; null: not (the tests' windows, the simulated program).
  DesktopNotifier* notifier = nullptr;
};

struct EventLogSource;

QString L1(const std::string& text);      // 8-bit program text to a window text
std::string FromL1(const QString& text);  // and back

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 623;
  static constexpr int kClientHeight = 505;

  explicit TForm1(const ProgramServices& services, QWidget* parent = nullptr);
  ~TForm1() override;

  AppState& state() { return state_; }
  const Transport& transport() const { return transport_; }
  const ProgramServices& services() const { return services_; }
  const EnclosureRegistry& registry() const { return enclosures_.registry(); }
  MonitorCycle& monitor() { return *monitor_; }
  FirmwareJob& job() { return job_; }
  // The window is doing its periodic work: a timer's handler, or a request the RAID thread
  // had it service (a poll, a settings write). A box raised there stands beside the window
  // and the work goes on: held until answered, it would stop the polls or the detection
  // cycle behind a box nobody may be there to answer (and a Qt timer does not fire again
  // while its handler waits). Boxes of the user's own actions wait for their answer.
  bool InPeriodicWork() const { return periodicWork_ > 0; }
  // For QtDialogs: whether a box without an owner may wait for its answer now (no window yet,
  // or none of its periodic work running).
  static std::function<bool()> BoxesMayWait(const std::unique_ptr<TForm1>& form) {
    return [&form] { return form == nullptr || !form->InPeriodicWork(); };
  }
  // Flash work is being written to an enclosure (the window refuses to close meanwhile).
  bool FlashWorkRunning() const { return job_.Target().has_value(); }
  EnclosureCommands& commands() { return commands_; }
  // The progress of the flash work running now, or of the last one.
  const Progress& progress() const { return progress_; }

  // Status bar panel 4, where device operations report.
  void SetStatusText(const std::string& text);
  std::string StatusText() const;

  // Handlers, named after their controls and events.
  void FormCreate();
  void FormClose();
  void OnDeviceChange();
  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  void Timer4Timer();
  void Timer5Timer();
  // Runs on the window thread for TRaidThread: services one pending request.
  void ServiceRequests();

  // Detection cycle and device selector.
  void RefreshDeviceControls();
  void UpDown1Click();
  void ShowDeviceInfo();
  void PageControl1Change();
  void CheckBox1Click() { DeviceCheckBoxClick(0); }
  void CheckBox3Click() { DeviceCheckBoxClick(1); }
  void CheckBox4Click() { DeviceCheckBoxClick(2); }
  void CheckBox5Click() { DeviceCheckBoxClick(3); }
  // Redraws the RAID panel from the stored status record of the active tab.
  void PresentStatus(bool force);
  // One polling cycle over the checked devices.
  void PollDevices();
  // Monitoring: "Start", "Stop", and what both the Stop button and a cycle in which no
  // device answered do.
  void Button10Click();
  void Button11Click();
  void StopMonitoring();
  // The settings writes the user's clicks raised, each to the device it was raised on.
  bool WriteDeviceSettings();
  // The scan command, to the device whose scan button was pressed.
  bool SendScanCommand();
  // "Buzzer Mute" and "Auto Scan" clicked by the user.
  void CheckBox6Click();
  void CheckBox7Click();
  // The scan buttons of P0 and P1.
  void Button3Click() { ScanButtonClick(0); }
  void Button4Click() { ScanButtonClick(1); }

  // The event log (main_window_log.cpp). RecordEvents has the monitor record one poll
  // cycle and keeps the hidden Memo1 equal to the LogBuffer; a problem with the log file
  // goes to status panel 4. Button1Click ("Log") opens the event log window unless one is
  // open.
  void RecordEvents(const PollResult& result);
  // An event of the recorder, told on the desktop when it matters and nobody looks here.
  void NotifyDesktop(const RaidEvent& event);
  void Button1Click();
  EventLogSource LogWindowSource();
  EventRecorder& Recorder() { return *recorder_; }

  // Firmware maintenance (gui/firmware/firmware_actions.cpp). Every action returns at once
  // while another one holds the busy guard. BeginFirmwareAction takes the job's guard for
  // one action (nothing while another holds it) and locks the size choices.
  std::optional<FirmwareJob::Action> BeginFirmwareAction();
  // How the window names an enclosure to the user: its device number, and its disk where
  // known ("Device2 (sdc)").
  std::string EnclosureName(const EnclosureDescription& enclosure) const;
  // The enclosure flash work is being written to, shown in the title while it runs.
  void ShowFlashTarget(bool running);
  void BitBtn1Click();  // "Load Firmware "
  // The open dialog's close check: loads the chosen file. Lets the dialog close always.
  bool OpenDialog1CanClose(const std::vector<std::string>& files);
  void Button2Click();  // "Start Upgrade"
  void Button8Click();  // "Upgrade": direct programming
  void RadioButton1MClick();
  void RadioButton2MClick();
  void RadioButton4MClick();
  void RadioButton8MClick();
  // The flash size firmware work and the vendor path's record search assume.
  void SetFlashSize(std::uint32_t size);
  void StatusBar1DblClick();  // the go-to dialog
  GotoState& gotoState() { return goto_; }
  void Button9Click();  // "Make BIN": the image builder
  makebin::SubCodeList& subCodeList() { return subCodes_; }
  // Where loaded firmware files come from (the file system unless a test says otherwise).
  void SetFirmwareFileOpener(FirmwareFileOpener opener) { firmwareFileOpener_ = std::move(opener); }

  // Controls, named as in the design.
  QGroupBox* GroupBox3;
  QLabel* StaticText1;
  UpDown* UpDown1;
  QPushButton* BitBtn1;
  QPushButton* Button2;
  QPushButton* Button10;
  QPushButton* Button11;
  QLabel* StaticText2;
  QLabel* StaticText3;
  QLabel* StaticText4;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox3;
  QCheckBox* CheckBox4;
  QCheckBox* CheckBox5;
  PageControl* PageControl1;
  QFrame* PagePanel;  // the area under the tabs that shows the active device
  QGroupBox* GroupBox4;
  QLabel* Label20;
  QLabel* Label22;
  QLabel* Label23;
  QLabel* Label21;
  QLabel* Label15;
  QLabel* Label17;
  QLabel* Label27;
  QFrame* Panel2;
  QLabel* Image1;
  QLabel* Image2;
  QLabel* Label18;
  QLabel* Label19;
  QLabel* Label24;
  QLabel* Label25;
  QLabel* Label26;
  QLabel* Label1;
  QPushButton* Button1;
  QLabel* StaticText6;
  QLabel* StaticText7;
  QCheckBox* CheckBox6;
  QCheckBox* CheckBox7;
  QPushButton* Button3;
  QPushButton* Button4;
  QLabel* StaticText5;
  QFrame* Panel1;
  QLabel* Panel1Caption = nullptr;  // Panel1's caption: the running step of flash work
  QLabel* Label12;
  QProgressBar* ProgressBar1;
  StatusBar* StatusBar1;
  QPushButton* Button8;
  QCheckBox* CheckBox2;
  QRadioButton* RadioButton1M;
  QRadioButton* RadioButton2M;
  QRadioButton* RadioButton4M;
  QRadioButton* RadioButton8M;
  QPushButton* Button9;
  QPlainTextEdit* Memo1;
  QTimer* Timer1;
  QTimer* Timer2;
  QTimer* Timer3;
  QTimer* Timer4;
  QTimer* Timer5;

  // The device check boxes by slot: slot 0 is CheckBox1, slots 1..3 CheckBox3..5.
  std::array<QCheckBox*, kShownDevices> DeviceCheckBoxes() const {
    return {CheckBox1, CheckBox3, CheckBox4, CheckBox5};
  }

 signals:
  // Emitted after the device controls were rebuilt from a finished detection run.
  void devicesRefreshed();
  // Emitted when the window has closed: the program ends then, whatever boxes are open.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void CreateTimers();
  void StartDeviceChangeNotifications();
  void StopThreads();
  // A timer interval or thread period, shortened by the speed-up of a simulated run.
  std::chrono::microseconds ScaledPeriod(std::chrono::milliseconds period) const;
  void DeviceCheckBoxClick(int slot);
  // Asks DriveDetectThread for a run over the latest drive counts.
  void RequestDetection();
  // One tick of the detection cycle (Timer4Timer without its re-entry guard).
  void DetectionCycleTick();
  // Takes the tables of the finished run into the registry and shows what it reported.
  void AdoptDetection();
  // Shows a box once the running Timer4 tick is over (at once outside a tick).
  void ShowAfterTick(const Message& message);
  void ShowDeferredMessages();
  void SetFirmwareButtonsEnabled(bool enabled);
  // The RAID panel's own wiring: monitoring buttons, settings boxes, scan buttons.
  void ConnectMonitoringControls();
  void ApplyStatusPanel(const StatusPanelUpdate& update);
  void SettingsBoxClick();
  void ScanButtonClick(std::uint8_t disk);
  void SetSettingsAndScanControlsEnabled(bool enabled);
  // "Buzzer Mute" and "Auto Scan" greyed while a settings or scan command goes out.
  void DisableSettingsBoxes();
  // The firmware controls' handlers and Panel1's caption.
  void CreateFirmwareControls();
  void RunOpenDialog1();
  // The flash work's progress on the controls: the panel, its title and caption, the bar
  // (Timer1 copies the count into it), status panel 4.
  void ShowProgress(const Progress& progress, Progress::Change change);
  // An error of a device command, in the system's words: status panel 4 and its boxes.
  void ReportError(const Error& error);
  // The enclosure a page shows, or nothing.
  std::optional<EnclosureDescription> PageEnclosure(int page) const;

  ProgramServices services_;
  Transport transport_;
  AppState state_;
  QSocketNotifier* deviceChangeNotifier_ = nullptr;
  Enclosures enclosures_{transport_};
  Detector detector_{transport_};
  EnclosureCommands commands_;
  Reporter reporter_;
  Progress progress_;
  FirmwareJob job_{commands_, enclosures_.registry()};
  QString titleBeforeFlashWork_;  // the title to restore when flash work ends
  int periodicWork_ = 0;
  CycleNotices notices_;             // the desktop notices of this poll's events
  bool noticeProblemShown_ = false;  // timer handlers and serviced requests running (nested through the pump)
  bool inTimer4_ = false;
  std::vector<Message> deferredMessages_;  // boxes waiting for the end of a Timer4 tick
  bool accessProblemShown_ = false;
  std::unique_ptr<DriveDetectThread> detectThread_;
  std::unique_ptr<TRaidThread> raidThread_;
  GotoState goto_;
  makebin::SubCodeList subCodes_;  // the image builder's files, kept between its openings
  FirmwareFileOpener firmwareFileOpener_ = OpenFirmwareFile;
  // The event log's file system when the services name none, its store, the recorder and
  // the monitor over it; the LogBuffer revision Memo1 last showed.
  std::unique_ptr<MemoryFileSystem> memoryLogFiles_;
  std::unique_ptr<LogFileStore> logStore_;
  std::unique_ptr<EventRecorder> recorder_;
  std::unique_ptr<MonitorCycle> monitor_;
  std::uint64_t memoRevision_ = 0;
};

}  // namespace caspira
