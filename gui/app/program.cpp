#include "app/program.h"

#include "application/flash_records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "application/flash_records.h"
#include "application/identity.h"
#include "eventlog/event_log_window.h"
#include "firmware/goto_dialog.h"
#include "imagebuilder/make_bin_dialog.h"
#include "platform/linux/local_file_system.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/read_only_file_system.h"
#include "platform/text.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>

namespace caspira {

void ShowException(const std::string& text) {
  if (QApplication::instance() == nullptr) {
    std::fprintf(stderr, "caspira: %s\n", text.c_str());
    return;
  }
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), L1(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool CaspiraApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    Display(e.what());
  } catch (...) {
    Display("");  // an exception of unknown type has no message
  }
  return false;
}

void CaspiraApplication::Display(const std::string& text) const {
  if (display_) {
    display_(text);
  } else {
    ShowException(text);
  }
}

namespace {

// A button's text as shown: "&OK" reads "OK", "&&" is one "&".
QString WithoutMnemonics(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

QJsonObject DescribeControl(QWidget* w) {
  QJsonObject o;
  o["name"] = w->objectName();
  o["kind"] = QString(w->metaObject()->className()).remove("caspira::");
  o["visible"] = !w->isHidden();
  o["enabled"] = w->isEnabled();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    o["text"] = b->text();
    if (b->isCheckable()) o["checked"] = b->isChecked();
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    o["text"] = l->text();
    o["color"] = l->palette().color(QPalette::Active, QPalette::WindowText).name();
  } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
    o["text"] = g->title();
  } else if (auto* p = qobject_cast<QProgressBar*>(w)) {
    o["position"] = p->value();
    o["maximum"] = p->maximum();
  } else if (auto* u = qobject_cast<UpDown*>(w)) {
    o["position"] = u->position();
    o["minimum"] = u->minimum();
    o["maximum"] = u->maximum();
  } else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
    o["text"] = m->toPlainText();
  }
  if (!w->toolTip().isEmpty()) o["hint"] = w->toolTip();
  return o;
}

QJsonObject DescribeWindow(QWidget* window) {
  QJsonObject o;
  o["name"] = window->objectName();
  o["title"] = window->windowTitle();
  o["visible"] = window->isVisible();
  QJsonArray controls;
  for (QWidget* child : window->findChildren<QWidget*>()) {
    if (child->objectName().isEmpty() || child->objectName().startsWith("qt_")) continue;
    controls.append(DescribeControl(child));
  }
  o["controls"] = controls;
  return o;
}

// The message boxes open now, modal or not, with what they say and offer.
QJsonArray DescribeMessageBoxes() {
  QJsonArray boxes;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(top);
    if (box == nullptr || !box->isVisible()) continue;
    QJsonObject o;
    o["title"] = box->windowTitle();
    o["text"] = box->text();
    o["modal"] = box->isModal();
    QJsonArray buttons;
    for (QAbstractButton* button : box->buttons()) buttons.append(WithoutMnemonics(button->text()));
    o["buttons"] = buttons;
    boxes.append(o);
  }
  return boxes;
}

// SIGUSR1 asks for a snapshot. The handler only writes a byte to a pipe; the window thread
// reads it through a socket notifier and does the work, as nothing else is safe in a handler.
class SnapshotSignal {
 public:
  SnapshotSignal() = default;
  SnapshotSignal(const SnapshotSignal&) = delete;
  SnapshotSignal& operator=(const SnapshotSignal&) = delete;
  ~SnapshotSignal() {
    if (pipe_[0] < 0) return;
    std::signal(SIGUSR1, SIG_IGN);
    writeEnd_ = -1;
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  void Watch(QObject* owner, std::function<void()> take) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      std::fprintf(stderr, "caspira: SIGUSR1 snapshots are off: %s\n", std::strerror(errno));
      return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, owner, [this, take = std::move(take)] {
      char bytes[16];
      while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
      }
      take();
    });
    writeEnd_ = pipe_[1];
    std::signal(SIGUSR1, [](int) {
      const int saved = errno;
      // A full pipe already holds a request; nothing is lost by dropping this byte.
      if (writeEnd_ >= 0 && ::write(writeEnd_, "s", 1) < 0) {
      }
      errno = saved;
    });
  }

 private:
  static inline volatile std::sig_atomic_t writeEnd_ = -1;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;  // outlives or dies before `owner`, either is fine
};

}  // namespace

std::optional<int> TakeCommandLine(ProgramKind kind, const char* program, int argc, char** argv,
                                   ProgramOptions& options) {
  const char* usage = kind == ProgramKind::Real ? kRealUsage : kSimUsage;
  std::string error;
  auto line = ParseProgramCommandLine(kind, std::vector<std::string>(argv + 1, argv + argc), error);
  if (!line) {
    std::fprintf(stderr, "%s: %s\n%s", program, error.c_str(), usage);
    return 2;
  }
  if (line->showHelp) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (line->showVersion) {
    std::printf("%s %s\n", program, kProgramVersion);
    return 0;
  }
  options = std::move(*line);
  options.program = program;
  if (options.logDirectory.empty()) options.logDirectory = UserStateDirectory(program);
  if (options.logDirectory.empty())
    std::fprintf(stderr,
                 "%s: no home directory and no XDG_STATE_HOME: the event log is kept in memory "
                 "(--log-dir DIR keeps it in DIR)\n",
                 program);
  return std::nullopt;
}

std::string DumpWindowsJson(TForm1& form) {
  QJsonObject root;
  QJsonObject main = DescribeWindow(&form);
  QJsonArray pages;
  for (int i = 0; i < form.PageControl1->pageCount(); ++i) {
    QJsonObject page;
    page["name"] = form.PageControl1->pageName(i);
    page["caption"] = form.PageControl1->tabText(i);
    page["tabVisible"] = form.PageControl1->pageTabVisible(i);
    pages.append(page);
  }
  main["pages"] = pages;
  main["activePage"] = form.PageControl1->activePageIndex();
  QJsonArray panels;
  for (int i = 0; i < form.StatusBar1->panelCount(); ++i) panels.append(form.StatusBar1->panelText(i));
  main["statusPanels"] = panels;
  QJsonArray timers;
  for (QTimer* t : {form.Timer1, form.Timer2, form.Timer3, form.Timer4, form.Timer5}) {
    QJsonObject timer;
    timer["name"] = t->objectName();
    timer["enabled"] = t->isActive();
    timer["interval"] = t->interval();
    timers.append(timer);
  }
  main["timers"] = timers;
  root["mainWindow"] = main;

  QJsonArray others;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top == &form || top->objectName().isEmpty() || !top->isVisible()) continue;
    others.append(DescribeWindow(top));
  }
  root["otherWindows"] = others;
  root["messageBoxes"] = DescribeMessageBoxes();
  root["windowTitle"] = form.windowTitle();
  QJsonArray log;
  for (const QString& line : form.Memo1->toPlainText().split('\n', Qt::SkipEmptyParts)) log.append(line);
  root["eventLog"] = log;
  return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

int RunProgram(int& argc, char** argv, DeviceHost& host, Clock& clock, const ProgramOptions& options,
               const std::function<void(TForm1&)>& beforeLoop, const SessionServices& session) {
  // SIGUSR1 asks for a snapshot; until the window can take one (and in a run that asked
  // for none) it is ignored rather than ending the program.
  std::signal(SIGUSR1, SIG_IGN);
  const std::string program = options.program.empty() ? "caspira" : options.program;
  // A second copy of the same program of the same user leaves at once, silently, with exit
  // code 0. Every other reason not to start is said.
  const SingleInstanceLock instance(program);
  if (instance.outcome() == SingleInstanceLock::Outcome::AnotherCopy) return 0;
  // Unguarded runs on after saying why; refused ends here.
  if (!instance.Problem().empty())
    std::fprintf(stderr, "%s: %s\n", program.c_str(), instance.Problem().c_str());
  if (instance.outcome() == SingleInstanceLock::Outcome::Refused) return 1;

  try {
    CaspiraApplication app(argc, argv);
    QCoreApplication::setApplicationName(kDesignCaption);
    // Lets the desktop (Wayland in particular) match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName("io.caspira.Caspira");

    std::unique_ptr<TForm1> form1;
    QtDialogs dialogs([&form1]() -> QWidget* { return form1.get(); }, TForm1::BoxesMayWait(form1));
    StdRandom random;
    LocalFileSystem localFiles;
    // While another program (caspira-cli monitor) keeps the event logs of this directory,
    // the window reads them but writes nothing there: two writers would interleave their
    // lines, and each would start a new day's file over the other's.
    std::string logDirectory = options.logDirectory;
    std::optional<LogDirectoryLock> logLock;
    if (!logDirectory.empty()) logLock.emplace(logDirectory);
    if (logLock && !logLock->Problem().empty()) {
      // Nothing of the window's (logs, firmware history, flash copies) goes where another
      // user could read it or swap it.
      std::fprintf(stderr, "%s: %s: the event log is kept in memory\n", program.c_str(),
                   logLock->Problem().c_str());
      logLock.reset();
      logDirectory.clear();
    }
    ReadOnlyFileSystem sharedFiles(localFiles,
                                   "another Caspira program (caspira-cli monitor) keeps the event logs here");
    FileSystem* logFiles = !logLock            ? nullptr
                           : logLock->IsHeld() ? static_cast<FileSystem*>(&localFiles)
                                               : &sharedFiles;
    // The history of firmware writes is kept beside the logs (it is not the event log: the
    // window adds to it also while another program keeps the logs).
    std::optional<FlashRecords> flashRecords;
    if (!logDirectory.empty()) flashRecords.emplace(localFiles, logDirectory, clock, session.journal);
    form1 = std::make_unique<TForm1>(ProgramServices{
        host, dialogs, clock, random, options.speed, logFiles, logDirectory, nullptr, &localFiles,
        flashRecords ? &*flashRecords : nullptr, session.inhibitor, session.notifier});
    // One hidden instance of each dialog, owned by the main window.
    new TForm2(form1->job().Firmware(), form1->subCodeList(), dialogs, random, localFiles, form1.get());
    new TForm3(form1.get());
    new TForm5(form1->LogWindowSource(), form1.get());
    form1->show();
    // The program ends with its main window, also while boxes of their own stand open
    // beside it (Qt would otherwise wait for the last of them) or a modal one runs.
    QObject::connect(form1.get(), &TForm1::closed, &app, [] { QCoreApplication::exit(0); });
    if (beforeLoop) beforeLoop(*form1);

    if (options.pressStart || options.page) {
      QObject::connect(
          form1.get(), &TForm1::devicesRefreshed, form1.get(),
          [&form1, &options] {
            if (options.pressStart && form1->Button10->isEnabled()) form1->Button10->click();
            // Choosing a tab as the user does: the window hears of the change.
            const int index = options.page.value_or(0) - 1;
            if (index >= 0 && index < form1->PageControl1->pageCount() &&
                form1->PageControl1->pageTabVisible(index))
              form1->PageControl1->setCurrentIndex(index);
          },
          Qt::SingleShotConnection);
    }
    // The screenshot and the dump: at the end of a timed run, and whenever the process gets
    // SIGUSR1, so a script (or a user sending a report) can see the window at any moment.
    const auto snapshot = [&form1, &options] {
      if (!options.screenshotPath.empty() &&
          !form1->grab().save(QString::fromStdString(options.screenshotPath)))
        std::fprintf(stderr, "caspira: could not save the screenshot to %s\n",
                     options.screenshotPath.c_str());
      if (!options.dumpPath.empty()) {
        // Written whole or not at all: a reader never finds half a dump.
        QSaveFile file(QString::fromStdString(options.dumpPath));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::fromStdString(DumpWindowsJson(*form1))) < 0 || !file.commit())
          std::fprintf(stderr, "caspira: could not write %s\n", options.dumpPath.c_str());
      }
    };
    SnapshotSignal snapshotSignal;
    if (!options.screenshotPath.empty() || !options.dumpPath.empty())
      snapshotSignal.Watch(form1.get(), snapshot);
    std::function<void()> endRun;  // lives as long as the loop that may call it
    if (options.runForSeconds) {
      const double ms = *options.runForSeconds * 1000.0 / (options.speed > 0 ? options.speed : 1.0);
      // Whatever the caller passed, the timer's milliseconds stay within an int.
      const int delay = static_cast<int>(std::clamp(ms, 0.0, static_cast<double>(INT_MAX)));
      // A run that ends while an enclosure's flash is written ends once the work is over.
      endRun = [&form1, &options, &endRun, snapshot] {
        if (form1->FlashWorkRunning()) {
          QTimer::singleShot(100, form1.get(), endRun);
          return;
        }
        snapshot();
        if (options.printLog) {
          // As every text bound for a terminal: a line read back from an older file may
          // still hold a device's raw control bytes.
          const QByteArray latin1 = form1->Memo1->toPlainText().toLatin1();
          const std::string log = PrintableText(
              std::string_view(latin1.constData(), static_cast<std::size_t>(latin1.size())), true);
          std::fwrite(log.data(), 1, log.size(), stdout);
          if (!log.empty() && log.back() != '\n') std::fputc('\n', stdout);
          std::fflush(stdout);
        }
        form1->close();
      };
      QTimer::singleShot(delay, form1.get(), endRun);
    }
    app.exec();
    form1.reset();
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException("");
  }
  return 0;
}

}  // namespace caspira
