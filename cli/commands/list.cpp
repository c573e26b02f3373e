// caspira-cli list: the enclosures found and the disks that were skipped, with why.
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/health.h"
#include "cli/report.h"
#include "platform/text.h"

namespace caspira::cli {
namespace {

// Prints the list as JSON or text. The exit code is kExitNoDevice when no enclosure was found, and
// otherwise kExitOk with the health bits of the records ORed in.
int RunList(Context& context, bool json) {
  Session& session = context.OpenSession();
  const std::vector<EnclosureInfo> enclosures = session.Enclosures();
  const std::vector<SkippedDisk> skipped = session.Skipped();
  std::ostream& out = context.env.out;
  if (json) {
    nlohmann::ordered_json doc = {{"enclosures", nlohmann::ordered_json::array()},
                                  {"skipped", nlohmann::ordered_json::array()}};
    for (const EnclosureInfo& info : enclosures) doc["enclosures"].push_back(EnclosureJson(info));
    for (const SkippedDisk& disk : skipped) doc["skipped"].push_back(SkippedJson(disk));
    WriteJson(out, doc, 2);
  } else {
    if (enclosures.empty()) out << "No enclosure found.\n";
    for (const EnclosureInfo& info : enclosures) PrintEnclosure(out, info);
    for (const SkippedDisk& disk : skipped) {
      out << PrintableText(disk.name) << ": skipped, " << disk.reason;
      // A disk's own detail goes on its line. A detail that is not its own is shared, and the loop
      // below prints it once.
      if (disk.ownDetail) out << ": " << PrintableText(disk.detail);
      out << '\n';
    }
    // Prints only the first shared, non-empty detail, after all the skipped lines, so a reason
    // common to many disks is not repeated.
    for (const SkippedDisk& disk : skipped) {
      if (disk.detail.empty() || disk.ownDetail) continue;
      out << PrintableText(disk.detail) << '\n';
      break;
    }
  }
  // This holds for the JSON output too, after the document has been written.
  if (enclosures.empty()) return kExitNoDevice;
  // The health of what was found is in the exit code, as status gives it; reading the
  // records costs one sector per enclosure.
  std::vector<std::size_t> slots;
  for (const EnclosureInfo& info : enclosures) slots.push_back(info.slot);
  return kExitOk | HealthExitBits(ReadEnclosures(session, slots));
}

}  // namespace

void AddListCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand("list", "List the enclosures found and the disks skipped");
  // Kept in a shared_ptr so the flag outlives this function and stays reachable from the action.
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback(
      [&context, json] { context.action = [&context, json] { return RunList(context, *json); }; });
}

}  // namespace caspira::cli
