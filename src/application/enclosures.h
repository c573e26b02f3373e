// Finding the enclosures, as both front ends do it: counting the volumes and disks, running a
// detection over the latest counts (the window on its detection thread, caspira-cli at once),
// and adopting its result into the registry every other part addresses enclosures through.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/discovery.h"
#include "device/enclosure.h"

namespace caspira {

class Enclosures {
 public:
  explicit Enclosures(const Transport& transport) : transport_(transport) {}

  // Counts the volumes and physical disks again (letting the window process its messages
  // between steps); true when either count changed.
  bool Count(const MessagePump& pump = {});
  // The input of a run over the latest counts; `upgrading` is the enclosure flash work is
  // aimed at, which the run keeps unprobed.
  DetectionInput Input(const std::optional<EnclosureDescription>& upgrading) const;
  // One run now, over the latest counts, adopted.
  DetectionResult Detect(const std::optional<EnclosureDescription>& upgrading = std::nullopt);
  // Takes a finished run into the registry.
  void Adopt(const DetectionResult& result);

  const EnclosureRegistry& registry() const { return registry_; }
  const Transport& transport() const { return transport_; }

 private:
  const Transport& transport_;
  EnclosureRegistry registry_;
  std::vector<std::string> volumes_;
  DetectionTables tables_;  // the last run's working tables: stale rows carry over
};

}  // namespace caspira
