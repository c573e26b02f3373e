// AppState: what only the main window keeps, for the whole run: its device selection, the
// hand-over flags of its two threads, the work requests, and the state of its controls.
// What the program knows of the enclosures lives below the window: the registry of a
// detection (app/enclosures.h), the monitor's memory (app/monitor_cycle.h) and the firmware
// job (app/firmware_job.h).
//
// Three threads meet here: the window thread, DriveDetectThread and TRaidThread. The
// hand-over flags are atomics; every other field belongs to the window thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "model/status_presentation.h"
#include "platform/clock.h"

namespace caspira {

// The window shows at most this many enclosures: one tab, one check box each.
inline constexpr int kShownDevices = 4;

struct AppState {
  // The device the selector and the pages name: the device selector's position, the active
  // page, and the device the last poll or command came to.
  std::int32_t CurrentSlot = 0;

  // Detection hand-over.
  std::atomic<bool> DetectRequest{true};
  std::atomic<bool> Detecting{true};
  std::atomic<bool> DetectDone{false};
  bool DetectBlink = true;
  std::uint8_t DeviceChangeCountdown = 0;
  std::string DeviceLabel;
  std::string WindowTitle;
  std::string FirmwareRevisionText;
  bool AutoScanSupported = false;

  // Work requests and the RAID panel.
  std::atomic<std::uint8_t> RequestFlags{0};
  // The program sets the settings boxes itself: their clicks are not the user's.
  bool UpdatingControls = false;
  // How many log lines the event log window has copied: one count for the whole program,
  // whichever window is open.
  std::int32_t MirroredLines = 0;
  // An event log window is open; the "Log" button opens no second one.
  bool LogWindowOpen = false;
  // The RAID panel as last drawn, shared by all devices.
  PresentationState Presentation{};
  // The scan command the scan button asked for: to the device of the page it was pressed on.
  std::int32_t ScanSlot = 0;
  std::uint8_t ScanDisk = 0;
  std::uint8_t ScanStart = 0;
  std::uint64_t ScanStartLba = 0;
  std::uint64_t ScanEndLba = 0;

  // Elapsed-time clock.
  DateTime StartTime = 0;
  DateTime CurrentTime = 0;
};

}  // namespace caspira
