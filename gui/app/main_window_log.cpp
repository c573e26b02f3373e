// The main window's part of the event log: the recorder it owns, the hidden memo that
// mirrors the LogBuffer, and the "Log" button that opens the event log window.
#include <QStringList>
#include <algorithm>

#include "app/main_window.h"
#include "eventlog/event_log_window.h"

namespace caspira {

void TForm1::RecordEvents(const PollResult& result) {
  monitor_->Record(result);
  const LogBuffer& log = recorder_->Log();
  if (log.Revision() == memoRevision_) return;
  memoRevision_ = log.Revision();
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(log.Count()));
  for (const std::string& line : log.Lines()) lines.append(L1(line));
  Memo1->setPlainText(lines.join('\n'));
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
