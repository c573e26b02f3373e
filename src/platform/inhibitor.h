// Holding off shutdown, sleep and idle while a controller's flash is being written: a machine
// that suspends or powers off half way leaves an enclosure that may not start again.
#pragma once

#include <memory>
#include <string>

namespace caspira {

class Inhibitor {
 public:
  // Released when destroyed.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~Inhibitor() = default;
  // Asks the system not to shut down, sleep or idle while the returned hold lives, saying
  // `why`. Nothing where the system offers no way to ask (the work goes on without one);
  // `problem` then says why, for the program to mention.
  virtual std::unique_ptr<Hold> Inhibit(const std::string& why, std::string& problem) = 0;
};

}  // namespace caspira
