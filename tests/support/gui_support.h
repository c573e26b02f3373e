// Helpers for window tests.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

#include "support/wait.h"

namespace caspira::testing {

// Runs the Qt event loop until `condition` holds (or a generous timeout passes).
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kGenerousTimeout) {
  return WaitFor(condition, timeout, [] { QCoreApplication::processEvents(); });
}

// The open message boxes saying `text`.
inline std::vector<QMessageBox*> OpenBoxes(const QString& text) {
  std::vector<QMessageBox*> boxes;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(top);
        box != nullptr && box->isVisible() && box->text() == text)
      boxes.push_back(box);
  return boxes;
}

}  // namespace caspira::testing

// Failure messages show a window text as text (found by argument-dependent lookup, so it
// lives beside QString in the global namespace).
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
