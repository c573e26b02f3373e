/*
 * Holds off SIGINT, SIGTERM and SIGHUP during flash work: while a DeferredSignals lives, each of
 * them only records its number, which TakeArrived polls and clears, and the destructor puts the
 * earlier handlers back. IgnoredSigpipe does the same for SIGPIPE, ignoring it. The saved handlers
 * live in globals, so lifetimes of either type must not overlap.
 */
#include "cli/flash_signals.h"

#include <csignal>

namespace caspira::cli {
namespace {

constexpr int kDeferred[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t gArrived = 0;
struct sigaction gBefore[3];
struct sigaction gPipeBefore;

extern "C" void NoteSignal(int signal) {
  // Only the latest signal is kept: two arriving between polls leave the second's number.
  gArrived = signal;
}

}  // namespace

DeferredSignals::DeferredSignals() {
  gArrived = 0;
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  // Interrupted reads and writes carry on: the flash work must not fail because of a signal.
  note.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kDeferred[i], &note, &gBefore[i]);
}

DeferredSignals::~DeferredSignals() {
  for (int i = 0; i < 3; ++i) sigaction(kDeferred[i], &gBefore[i], nullptr);
}

// Returns 0 when nothing arrived since the last call; any_ remembers that one ever did.
int DeferredSignals::TakeArrived() {
  const int signal = gArrived;
  gArrived = 0;
  if (signal != 0) any_ = true;
  return signal;
}

IgnoredSigpipe::IgnoredSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &gPipeBefore);
}

IgnoredSigpipe::~IgnoredSigpipe() {
  sigaction(SIGPIPE, &gPipeBefore, nullptr);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace caspira::cli
