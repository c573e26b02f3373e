// The progress of long device work (firmware work on a flash), passed down from the job
// that runs it to each step, in the manner of fwupd's FuProgress: the work opens with a
// title and a number of steps, runs through phases with a caption each, counts its steps,
// reports a status text now and then, and finishes. Each front end maps it to its own
// display (the window's panel, bar and status panel; caspira-cli's bar or JSON lines)
// through an observer; nothing else counts progress.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace caspira {

class Progress {
 public:
  // What changed, as the work reports it.
  enum class Change : std::uint8_t {
    Started,     // title, total, the first phase's caption; the count is back at 0
    Phase,       // a new phase's caption
    Step,        // one more step done
    Checkpoint,  // an operation ended: the count as it stands, and a status text if any
    Finished,    // the work is over
    Reset,       // the count back at 0 and the caption set, before the work starts
  };
  using Observer = std::function<void(const Progress&, Change)>;

  Progress() = default;
  explicit Progress(Observer observer) : observer_(std::move(observer)) {}

  void Start(std::string title, std::int32_t total, std::string caption);
  // A new phase; `steps`, when the work knows it, is how many steps the phase will count.
  void Phase(std::string caption, std::int32_t steps = 0);
  void Step();
  // The number of steps once the work knows it (after a read that decides what to write);
  // observers see it with the next change.
  void SetTotal(std::int32_t total) { total_ = total; }
  // After an operation: `status`, when given, is the text status panel 4 shows.
  void Checkpoint(std::optional<std::string> status = std::nullopt);
  void Finish();
  // Sets the count back to 0 and the caption to `caption` without starting (the direct
  // programming's display reset).
  void Reset(std::string caption);

  const std::string& Title() const { return title_; }
  const std::string& Caption() const { return caption_; }
  std::int32_t Total() const { return total_; }
  std::int32_t Done() const { return done_; }
  // The status text of the last checkpoint that had one.
  const std::optional<std::string>& Status() const { return status_; }
  // The status of the checkpoint being reported, when it has one (for observers).
  const std::optional<std::string>& CheckpointStatus() const { return checkpointStatus_; }
  int PhaseIndex() const { return phase_; }
  // The count when the current phase began, and its steps (0: not known).
  std::int32_t PhaseStart() const { return phaseStart_; }
  std::int32_t PhaseSteps() const { return phaseSteps_; }
  bool Running() const { return running_; }
  // 0..100 of the total.
  int Percent() const;

 private:
  void Tell(Change change);

  Observer observer_;
  std::string title_;
  std::string caption_;
  std::int32_t total_ = 0;
  std::int32_t done_ = 0;
  int phase_ = 0;
  std::int32_t phaseStart_ = 0;
  std::int32_t phaseSteps_ = 0;
  bool running_ = false;
  std::optional<std::string> status_;
  std::optional<std::string> checkpointStatus_;
};

}  // namespace caspira
