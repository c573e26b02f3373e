/*
 * Puts the program's dialogs on real Qt widgets. Messages with an owner and yes/no questions run
 * as modal boxes on the stack. Ownerless messages go through ShowSystemMessage, which makes
 * non-modal boxes that delete themselves on close; QPointers track them so the destructor deletes
 * only those still open. Both file dialogs share one builder and re-open until the caller's
 * canClose accepts the selection or the user cancels.
 */
#include "app/qt_dialogs.h"

#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>

#include "app/main_window.h"

namespace caspira {
namespace {

// MessageIcon::None, and any value the switch does not list, fall through to NoIcon.
QMessageBox::Icon ToQt(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Exclamation: return QMessageBox::Warning;
    case MessageIcon::Error: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    case MessageIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

std::vector<std::string> ToStrings(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

QFileDialog* MakeFileDialog(QWidget* parent, const FileDialogOptions& options) {
  auto* dialog = new QFileDialog(parent, L1(options.title), QString::fromStdString(options.initialDir),
                                 L1(options.filter));
  dialog->setDefaultSuffix(L1(options.defaultSuffix));
  return dialog;
}

}  // namespace

// windowThread_ belongs to the thread that constructs QtDialogs, so that thread is the one queued
// system boxes run on.
QtDialogs::QtDialogs(std::function<QWidget*()> owner, std::function<bool()> mayWait)
    : owner_(std::move(owner)), mayWait_(std::move(mayWait)), windowThread_(std::make_unique<QObject>()) {}

QtDialogs::~QtDialogs() {
  // A box closed earlier has already deleted itself, so its QPointer reads null and the delete
  // does nothing.
  for (const QPointer<QMessageBox>& box : systemBoxes_) delete box.data();
}

QWidget* QtDialogs::OwnerFor(const Message& message) const {
  // Only Application-owned messages are parented to the main window; an empty owner_ or a null
  // result leaves the box parentless.
  return message.owner == MessageOwner::Application && owner_ ? owner_() : nullptr;
}

void QtDialogs::ShowMessage(const Message& message) {
  if (message.owner == MessageOwner::None) {
    if (QThread::currentThread() == windowThread_->thread()) {
      // With no mayWait_ set, the caller always waits.
      ShowSystemMessage(message, !mayWait_ || mayWait_());
    } else {
      // Another thread cannot wait on the window's loop: its box is shown and it goes on.
      QMetaObject::invokeMethod(
          windowThread_.get(), [this, message] { ShowSystemMessage(message, false); }, Qt::QueuedConnection);
    }
    return;
  }
  QMessageBox box(ToQt(message.icon), L1(message.title), L1(message.text), QMessageBox::Ok,
                  OwnerFor(message));
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtDialogs::ShowSystemMessage(const Message& message, bool wait) {
  // Drops the entries of boxes closed since the last call, so the list does not keep growing.
  std::erase_if(systemBoxes_, [](const QPointer<QMessageBox>& box) { return box.isNull(); });
  auto* box = new QMessageBox(ToQt(message.icon), L1(message.title), L1(message.text), QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The guard is checked again after connecting: if the box were already gone, destroyed would
  // never fire and the loop would never quit.
  const QPointer<QMessageBox> shown(box);
  systemBoxes_.emplace_back(box);
  box->show();
  if (!wait) return;
  // The code that raised the box waits for its answer (what it does next, such as leaving
  // upgrade mode, comes after the user read it), while this loop runs the window, its timers
  // and the other boxes. The program ending (QCoreApplication::exit) ends this loop too.
  QEventLoop answered;
  // WA_DeleteOnClose makes closing the box destroy it, so destroyed marks the answer.
  QObject::connect(box, &QObject::destroyed, &answered, &QEventLoop::quit);
  if (!shown.isNull()) answered.exec();
}

bool QtDialogs::AskYesNo(const Message& message) {
  QMessageBox box(ToQt(message.icon), L1(message.title), L1(message.text), QMessageBox::Yes | QMessageBox::No,
                  OwnerFor(message));
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

std::vector<std::string> QtDialogs::OpenFiles(const FileDialogOptions& options) {
  QWidget* parent = owner_ ? owner_() : nullptr;
  // The unique_ptr deletes the dialog even though it has a parent; Qt removes a deleted child from
  // its parent.
  std::unique_ptr<QFileDialog> dialog(MakeFileDialog(parent, options));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(options.multiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  // The close check runs while the dialog is still open; a refusal keeps it open.
  while (dialog->exec() == QDialog::Accepted) {
    const std::vector<std::string> files = ToStrings(dialog->selectedFiles());
    if (!options.canClose || options.canClose(files)) return files;
  }
  return {};
}

std::string QtDialogs::SaveFile(const FileDialogOptions& options) {
  QWidget* parent = owner_ ? owner_() : nullptr;
  std::unique_ptr<QFileDialog> dialog(MakeFileDialog(parent, options));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  while (dialog->exec() == QDialog::Accepted) {
    const std::vector<std::string> files = ToStrings(dialog->selectedFiles());
    // An accepted dialog with nothing selected is treated like a cancel.
    if (files.empty()) break;
    if (!options.canClose || options.canClose(files)) return files.front();
  }
  return {};
}

}  // namespace caspira
