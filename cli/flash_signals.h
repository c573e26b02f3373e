// What caspira-cli does with the signals that would otherwise end it while a controller's
// flash is being written: an enclosure whose flash is left half written may never start
// again, so SIGINT, SIGTERM and SIGHUP (a Ctrl-C, a service stop, a closed ssh session) are
// held until the work is over, and a closed output (a reader that stopped reading) is not
// allowed to end the program at all.
#pragma once

namespace caspira::cli {

// While it lives, SIGINT, SIGTERM and SIGHUP are noted instead of ending the process; the
// handlers before it come back when it ends. A signal that came meanwhile is not raised
// again: the command ends with its own outcome.
class DeferredSignals {
 public:
  DeferredSignals();
  ~DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

  // The signal that arrived since the last call, or 0.
  int TakeArrived();
  // Some signal arrived while this lived.
  bool AnyArrived() const { return any_; }

 private:
  bool any_ = false;
};

// While it lives, writing to a closed pipe fails with EPIPE instead of killing the process.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe();
  ~IgnoredSigpipe();
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;
};

// "SIGTERM", "SIGINT", ...
const char* SignalName(int signal);

}  // namespace caspira::cli
