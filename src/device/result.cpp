#include "device/result.h"

namespace caspira {

ErrorKind KindOf(const RequestOutcome& outcome) {
  switch (outcome.category) {
    case RequestCategory::Good:
    case RequestCategory::DeviceStatus: return ErrorKind::Refused;
    case RequestCategory::TransportError: return ErrorKind::Transport;
    case RequestCategory::OsError: return ErrorKind::Os;
    case RequestCategory::NoMemory: return ErrorKind::NoMemory;
    case RequestCategory::NotSent: return ErrorKind::NotSent;
  }
  return ErrorKind::Refused;
}

Error RequestError(const RequestOutcome& outcome, std::string text) {
  Error error{KindOf(outcome), std::move(text), {}, outcome};
  // Without a request block nothing was sent; the system says so in a box of its own.
  if (outcome.category == RequestCategory::NoMemory)
    error.messages.push_back(SystemMessage(kRequestMemoryMessage));
  return error;
}

}  // namespace caspira
