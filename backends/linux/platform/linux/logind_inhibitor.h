// An inhibitor lock from logind over the system bus (org.freedesktop.login1.Manager.Inhibit,
// mode "block"): the lock lives as long as the file descriptor logind returns is open.
#pragma once

#include <string>

#include "platform/inhibitor.h"

namespace caspira {

class LogindInhibitor final : public Inhibitor {
 public:
  // `who`: the program named to the user by tools that list inhibitors ("caspira-cli").
  explicit LogindInhibitor(std::string who) : who_(std::move(who)) {}
  std::unique_ptr<Hold> Inhibit(const std::string& why, std::string& problem) override;

 private:
  std::string who_;
};

}  // namespace caspira
