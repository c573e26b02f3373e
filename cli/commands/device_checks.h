// What set, scan and upgrade share: the device's record read first, as the window has it
// on its page before any of its buttons can be pressed.
#pragma once

#include "cli/context.h"
#include "cli/session.h"
#include "raid/raid_status_record.h"

namespace caspira::cli {

// The record of the device in `slot`. Throws CliFailure (device not answering).
inline RaidStatusRecord ReadRecordOrFail(Session& session, std::size_t slot) {
  Sector bytes{};
  session.ClearStatus();
  session.dialogs().SetQuiet(true);
  const bool read = session.ReadRecord(slot, bytes);
  session.dialogs().SetQuiet(false);
  if (!read) {
    const std::string status = session.LastStatus();
    if (session.InUse())
      throw CliFailure{kExitRefused, session.Info(slot).name + ": " + status + " Nothing was sent.", true};
    throw CliFailure{kExitNotAnswering,
                     session.Info(slot).name + " does not answer" + (status.empty() ? "" : ": " + status)};
  }
  return DecodeRaidStatusRecord(bytes);
}

}  // namespace caspira::cli
