// The main window's part of the event log: the recorder it owns, the hidden memo that
// mirrors the LogBuffer, and the "Log" button that opens the event log window.
#include <QStringList>
#include <algorithm>

#include "app/main_window.h"
#include "device/device_info.h"
#include "eventlog/event_log_window.h"

namespace caspira {

void TForm1::RecordEvents(const PollResult& result) {
  notices_.NewCycle();
  monitor_->Record(result);
  const LogBuffer& log = recorder_->Log();
  if (log.Revision() == memoRevision_) return;
  memoRevision_ = log.Revision();
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(log.Count()));
  for (const std::string& line : log.Lines()) lines.append(L1(line));
  Memo1->setPlainText(lines.join('\n'));
}

void TForm1::NotifyDesktop(const RaidEvent& event) {
  // Someone at the window sees the event in it.
  if (services_.notifier == nullptr || isActiveWindow()) return;
  const std::optional<EnclosureDescription> enclosure = registry().At(event.slot);
  const std::string name = enclosure ? EnclosureName(*enclosure) : "Device" + std::to_string(event.slot + 1);
  const auto notice = notices_.Take(
      event.slot,
      {NoticeKind(event), name, enclosure ? ControllerSerialOf(enclosure->info) : "", event.line,
       ActivityLine(monitor_->View(event.slot).activity, monitor_->Watch(event.slot).progress.Rate())});
  if (!notice) return;
  const std::string problem = services_.notifier->Notify(*notice);
  // Said once, in the status bar: the window itself still shows every event.
  if (!problem.empty() && !noticeProblemShown_)
    SetStatusText("Desktop notifications cannot be shown: " + problem);
  noticeProblemShown_ = noticeProblemShown_ || !problem.empty();
}

EventLogSource TForm1::LogWindowSource() {
  const auto tick =
      std::chrono::duration_cast<std::chrono::milliseconds>(ScaledPeriod(std::chrono::milliseconds(1000)));
  return EventLogSource{recorder_->Log(),
                        state_.RequestFlags,
                        state_.MirroredLines,
                        services_.dialogs,
                        recorder_->Store().Files(),
                        services_.logDirectory,
                        std::max(tick, std::chrono::milliseconds(1))};
}

void TForm1::Button1Click() {
  AppState& s = state_;
  if (s.LogWindowOpen) return;
  s.LogWindowOpen = true;
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear{s.LogWindowOpen};
  // A fresh window each time, modal: the main window takes no input meanwhile, but its
  // timers, polls and the recorder go on, and the window follows them.
  TForm5 window(LogWindowSource(), this);
  window.exec();
}

}  // namespace caspira
