// Where device work reports as it goes, in the system's words: the status text (status
// panel 4 in the window) and the boxes. A front end gives one to each procedure; the
// procedure says what happened, the front end decides how it looks.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "device/result.h"
#include "platform/dialogs.h"

namespace caspira {

class Reporter {
 public:
  Reporter(Dialogs& dialogs, std::function<void(const std::string&)> status)
      : dialogs_(dialogs), status_(std::move(status)) {}

  void SetStatus(const std::string& text) {
    last_ = text;
    if (status_) status_(text);
  }
  void Show(const Message& message) { dialogs_.ShowMessage(message); }
  bool Ask(const Message& question) { return dialogs_.AskYesNo(question); }
  // An error as the system shows it: its words in the status text, then its boxes.
  void Report(const Error& error) {
    if (!error.text.empty()) SetStatus(error.text);
    for (const Message& message : error.messages) Show(message);
  }
  // The last status text reported here.
  const std::string& LastStatus() const { return last_; }
  Dialogs& dialogs() { return dialogs_; }

 private:
  Dialogs& dialogs_;
  std::function<void(const std::string&)> status_;
  std::string last_;
};

}  // namespace caspira
