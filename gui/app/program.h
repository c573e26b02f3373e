// The program's start and run: single instance, application, forms, message loop.
#pragma once

#include <QApplication>
#include <functional>
#include <optional>
#include <string>

#include "application/command_line.h"
#include "platform/clock.h"
#include "platform/desktop_notifier.h"
#include "platform/device_host.h"
#include "platform/inhibitor.h"
#include "platform/journal.h"

namespace caspira {

class TForm1;

// What a run was asked for on the command line (headless runs, the log directory).
using ProgramOptions = ProgramCommandLine;

// The application object: an exception escaping a handler is shown in a message box and
// the message loop goes on.
class CaspiraApplication : public QApplication {
 public:
  CaspiraApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;

  // How an escaped exception's text is shown (ShowException unless replaced).
  void SetExceptionDisplay(std::function<void(const std::string&)> display) { display_ = std::move(display); }

 private:
  void Display(const std::string& text) const;
  std::function<void(const std::string&)> display_;
};

// Shows an exception's text the way the program shows every escaped exception.
void ShowException(const std::string& text);

// What the session offers the program beside the disks: the system's journal, which hears of
// every firmware write, logind, which holds off shutdown and sleep while one runs, and the
// desktop's notifications, which tell of a failed disk while the window is not looked at. The
// simulated program goes without them.
struct SessionServices {
  JournalSink* journal = nullptr;
  Inhibitor* inhibitor = nullptr;
  DesktopNotifier* notifier = nullptr;
};

// Runs the whole program over `host` with `clock` and returns its exit code (always 0).
// `argv` holds the program name and the arguments meant for the window toolkit.
// `beforeLoop` may attach more work once the main window exists.
int RunProgram(int& argc, char** argv, DeviceHost& host, Clock& clock, const ProgramOptions& options,
               const std::function<void(TForm1&)>& beforeLoop = {}, const SessionServices& session = {});

// Every window's controls, the status bar panels, the window title and the event log
// lines, as JSON.
std::string DumpWindowsJson(TForm1& form);

// Reads the command line of `program` ("caspira" or "caspira-sim") into `options`, with the
// log directory defaulted to the user's state directory of that name. Returns the exit code
// when the program ends here: a bad option (2, with the usage), --help or --version (0).
std::optional<int> TakeCommandLine(ProgramKind kind, const char* program, int argc, char** argv,
                                   ProgramOptions& options);

}  // namespace caspira
