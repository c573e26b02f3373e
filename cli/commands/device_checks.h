// What set, scan and upgrade share: the device's record read first, as the window has it
// on its page before any of its buttons can be pressed.
#pragma once

#include "cli/context.h"
#include "cli/session.h"
#include "raid/raid_status_record.h"

namespace caspira::cli {

// What a failed status read says: another program keeps the enclosure (nothing was sent),
// or it does not answer, with the system's words.
inline CliFailure RecordFailure(const std::string& name, const Error& error) {
  if (error.kind == ErrorKind::InUse)
    return CliFailure{ExitCodeOf(error.kind), name + ": " + error.text + " Nothing was sent.", true};
  const std::string cause = CauseText(error);
  return CliFailure{ExitCodeOf(error.kind), name + " does not answer" +
                                                (error.text.empty() ? "" : ": " + error.text) +
                                                (cause.empty() ? "" : " (" + cause + ")")};
}

// The record of the device in `slot`. Throws CliFailure (in use, not answering).
inline RaidStatusRecord ReadRecordOrFail(Session& session, std::size_t slot) {
  const Result<Sector> read = session.ReadRecord(slot);
  if (!read) throw RecordFailure(session.Info(slot).name, read.error());
  return DecodeRaidStatusRecord(*read);
}

}  // namespace caspira::cli
