// The RAID panel computed from hand-built status records: texts, colours, greyed labels,
// what is left alone, and the presentation state carried from one call to the next.
#include "model/status_presentation.h"

#include <gtest/gtest.h>

#include <ostream>

#include "raid/record_bytes.h"

namespace caspira {

// GoogleTest finds a PrintTo overload through the namespace of the argument's type, so a failing
// Rgb comparison prints its channels. int{} makes each channel print as a number.
void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "Rgb(" << int{c.red} << ", " << int{c.green} << ", " << int{c.blue} << ")";
}

namespace {

using testing::RecordBytes;
using Text = std::optional<std::string>;

// Capacity texts divide a sector count by this and drop the remainder: 465 * kGiB reads as "465
// GB", and kGiB - 1 reads as "0 GB".
constexpr std::uint64_t kGiB = 1ULL << 21;  // sectors

// Compares all three optional fields, so "left alone" (nullopt) differs from "set to a value". The
// trace names the label when one fails.
void ExpectLabel(const LabelUpdate& actual, const LabelUpdate& expected, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(actual.text, expected.text);
  EXPECT_EQ(actual.color, expected.color);
  EXPECT_EQ(actual.enabled, expected.enabled);
}

// Each test starts from a healthy two-disk record, changes one field, and calls Present. Calls
// within a test share the carried state, so the order of calls matters.
class PresentStatusTest : public ::testing::Test {
 protected:
  // In this record, mode 1 reads "Mirror", port flags 0x22 mark both disks initialized, and 0x32
  // gives P0 SATA2 and P1 SATA3. Setting source 0x11 leaves the buzzer unmuted and auto scan off.
  PresentStatusTest() {
    input.firmwareRevisionText = "F/W Rev. 090619.1";
    record.SettingSource(0x11)
        .Mode(1)
        .Configured(465 * kGiB)
        .Ports(0x22)
        .Sata(0x32)
        .Suffix('A', '1', '0')
        .P0Serial("SER-P0")
        .P1Serial("SER-P1")
        .P0Model("MODEL ZERO")
        .P1Model("MODEL ONE")
        .P0Sectors(465 * kGiB)
        .P1Sectors(931 * kGiB);
  }

  // Presents the record as it stands and keeps the presentation state for the next call.
  StatusPanelUpdate Present(bool force = false) {
    input.force = force;
    // The record is decoded again on every call, so a field changed between calls shows up.
    // autoScanSupported and lastPercent feed the view, not the presentation input.
    view = ViewOfRecord(DecodeRaidStatusRecord(record.bytes()), autoScanSupported, lastPercent);
    const StatusPanelUpdate out = PresentRaidStatus(view, input);
    // Without this step every call would look like the first, and the tests of unchanged flags and
    // unchanged percents could not tell a skipped redraw from a missing one.
    input.state = out.state;
    return out;
  }

  RecordBytes record;
  PresentStatusInput input;
  bool autoScanSupported = true;
  // 0xFF means no percent is tracked. Any other value makes a record without port flags count as
  // only part of a status (see the last tests).
  std::uint8_t lastPercent = 0xFF;  // the percent the recorder follows
  RaidStatusView view;              // the view last presented
};

// Serials are shown padded with spaces to 20 characters and models to 40. For example, "SER-P0"
// plus 14 spaces, or "MODEL ONE" plus 31 spaces.
const std::string kP0Serial = "SER-P0" + std::string(14, ' ');
const std::string kP1Serial = "SER-P1" + std::string(14, ' ');
const std::string kP0Model = "MODEL ZERO" + std::string(30, ' ');
const std::string kP1Model = "MODEL ONE" + std::string(31, ' ');
const std::string kP0Foot = "\nCapacity: 465 GB\n" + kP0Model;
const std::string kP1Foot = "\nCapacity: 931 GB\n" + kP1Model;

// Mode 1 ("Mirror") is covered by the fixture's own record. Values not listed as names, such as 4
// and 0x40, fall to "Undefine".
TEST_F(PresentStatusTest, ModeNameGoesToLabel17) {
  const struct {
    std::uint8_t mode;
    const char* name;
  } cases[] = {{0, "Striping"},  {2, "NRAID"},    {3, "JBOD"},
               {0x3F, "Bypass"}, {4, "Undefine"}, {0x40, "Undefine"}};
  for (const auto& c : cases) {
    record.Mode(c.mode);
    EXPECT_EQ(Present().Label17.text, Text(c.name)) << static_cast<int>(c.mode);
  }
}

// In these four cases, bit 0 clear means muted and bit 1 set means auto scan. 0xF3 shows that the
// high bits play no part: it reads like 0x03.
TEST_F(PresentStatusTest, SettingSourceSetsBuzzerMuteAndAutoScan) {
  const struct {
    std::uint8_t source;
    bool buzzerMute, autoScan;
  } cases[] = {{0xF3, false, true}, {0x10, true, false}, {0x11, false, false}, {0x12, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    record.SettingSource(c.source);
    const StatusPanelUpdate out = Present();
    EXPECT_EQ(out.CheckBox6.checked, c.buzzerMute);
    EXPECT_EQ(out.CheckBox7.checked, c.autoScan);
  }
}

TEST_F(PresentStatusTest, FirmwareLineEndsWithTheSuffix) {
  EXPECT_EQ(Present().StaticText5.text, Text("F/W Rev. 090619.1.A10"));
  // A lowercase 'a' is not taken as a suffix. The line then ends in ".C00", the same ending an
  // all-zero record gets.
  record.Suffix('a', '1', '0');
  EXPECT_EQ(Present().StaticText5.text, Text("F/W Rev. 090619.1.C00"));
}

TEST_F(PresentStatusTest, BothDisksInitializedShowBlackOverNavyAndNormal) {
  // The redraw is forced so that the columns are drawn on the first call. With no activity,
  // Button1 is left alone while the scan buttons are hidden.
  const StatusPanelUpdate out = Present(true);
  ExpectLabel(out.Label19, {"P0 is initialized(SATA2)\nSerial# :" + kP0Serial, kBlack, true}, "Label19");
  ExpectLabel(out.Label25, {kP0Foot, kNavy, true}, "Label25");
  ExpectLabel(out.Label24, {"P1 is initialized(SATA3)\nSerial# :" + kP1Serial, kBlack, true}, "Label24");
  ExpectLabel(out.Label26, {kP1Foot, kNavy, true}, "Label26");
  EXPECT_EQ(out.Label27.text, Text(" Capacity: 465 GB"));
  EXPECT_EQ(out.Label18.text, Text("Normal"));
  EXPECT_EQ(out.Button3.visible, false);
  EXPECT_EQ(out.Button4.visible, false);
  EXPECT_EQ(out.Button1.visible, std::nullopt) << "Log keeps its visibility";
  EXPECT_TRUE(view.whole);
}

TEST_F(PresentStatusTest, AbsentDiskIsGreyedOverItsLastCapacityText) {
  // The first, forced call draws the capacity footer. With 0x24, P0's nibble 4 means absent, so
  // Label25 is only greyed and keeps the text drawn before.
  Present(true);
  record.Ports(0x24);
  const StatusPanelUpdate out = Present();
  ExpectLabel(out.Label19, {" P0 is absent ", std::nullopt, false}, "Label19");
  ExpectLabel(out.Label25, {std::nullopt, std::nullopt, false}, "Label25 keeps its text");
  ExpectLabel(out.Label24, {"P1 is initialized(SATA3)\nSerial# :" + kP1Serial, kBlack, true}, "Label24");
  EXPECT_EQ(out.Label18.text, Text("Single HDD\nPresent"));
}

// The low nibble is P0 and the high nibble is P1. Bit 1 is inserted, 2 initialized, 4 absent and 8
// failed. When bits combine, absent wins over initialized, initialized over failed, and failed
// over inserted: 0xBB is 8+2+1 and so reads as initialized.
TEST_F(PresentStatusTest, EachPortStateDrawsItsColumn) {
  const auto shown = [](std::string text, Rgb color) { return LabelUpdate{std::move(text), color, true}; };
  const auto textOnly = [](std::string text) {
    return LabelUpdate{std::move(text), std::nullopt, std::nullopt};
  };
  const auto greyed = [](Text text) { return LabelUpdate{std::move(text), std::nullopt, false}; };
  const std::string p0Initialized = "P0 is initialized(SATA2)\nSerial# :" + kP0Serial;
  const std::string p1Initialized = "P1 is initialized(SATA3)\nSerial# :" + kP1Serial;
  const std::string p0Failed = "P0 is failed, Capacity too small.\nSerial# :" + kP0Serial;
  const std::string p1Failed = "P1 is failed, Capacity too small.\nSerial# :" + kP1Serial;
  const struct {
    const char* name;
    std::uint8_t ports;
    LabelUpdate l19, l25, l24, l26;
    const char* state;
  } cases[] = {
      {"both failed", 0x88, shown(p0Failed, kRed), shown(kP0Foot, kRed), shown(p1Failed, kRed),
       shown(kP1Foot, kRed), "Failure"},
      {"both inserted", 0x11, textOnly(" P0 is inserted "), {}, textOnly(" P1 was inserted "), {}, "Failure"},
      {"no flags", 0x00, textOnly(""), textOnly(""), textOnly(""), textOnly(""), "Failure"},
      {"absent wins over initialized", 0x66, greyed(" P0 is absent "), greyed(std::nullopt),
       greyed(" P1 is absent "), greyed(std::nullopt), "Normal"},
      {"initialized wins over failed and inserted", 0xBB, shown(p0Initialized, kBlack), shown(kP0Foot, kNavy),
       shown(p1Initialized, kBlack), shown(kP1Foot, kNavy), "Normal"},
      {"failed wins over inserted", 0x99, shown(p0Failed, kRed), shown(kP0Foot, kRed), shown(p1Failed, kRed),
       shown(kP1Foot, kRed), "Failure"},
      {"P1 only initialized", 0x20, textOnly(""), textOnly(""), shown(p1Initialized, kBlack),
       shown(kP1Foot, kNavy), "Single HDD\nPresent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record.Ports(c.ports);
    const StatusPanelUpdate out = Present(true);
    ExpectLabel(out.Label19, c.l19, "Label19");
    ExpectLabel(out.Label25, c.l25, "Label25");
    ExpectLabel(out.Label24, c.l24, "Label24");
    ExpectLabel(out.Label26, c.l26, "Label26");
    EXPECT_EQ(out.Label18.text, Text(c.state));
  }
}

TEST_F(PresentStatusTest, CapacityDropsTheRemainder) {
  // 465.5 GiB of sectors shows 465 GB, and one sector short of a GiB shows 0 GB: integer division,
  // never rounding.
  record.Configured(465 * kGiB + kGiB / 2).P0Sectors(465 * kGiB + kGiB / 2).P1Sectors(kGiB - 1);
  const StatusPanelUpdate out = Present(true);
  EXPECT_EQ(out.Label27.text, Text(" Capacity: 465 GB"));
  EXPECT_EQ(out.Label25.text, Text(kP0Foot));
  EXPECT_EQ(out.Label26.text, Text("\nCapacity: 0 GB\n" + kP1Model));
}

// Only a forced call or a change in the port flags redraws the four columns and the capacity. The
// state text is drawn on every whole call.
TEST_F(PresentStatusTest, ColumnsAreRedrawnOnlyWhenForcedOrWhenThePortFlagsChange) {
  Present(true);
  record.P0Serial("OTHER").P1Model("OTHER").Configured(100 * kGiB);
  StatusPanelUpdate out = Present();
  for (const LabelUpdate* l : {&out.Label19, &out.Label25, &out.Label24, &out.Label26, &out.Label27}) {
    EXPECT_EQ(l->text, std::nullopt);
    EXPECT_EQ(l->color, std::nullopt);
    EXPECT_EQ(l->enabled, std::nullopt);
  }
  EXPECT_EQ(out.Label18.text, Text("Normal")) << "the state text is always drawn";
  EXPECT_EQ(out.state.ShownPortFlags, 0x22);

  out = Present(true);
  EXPECT_EQ(out.Label19.text, Text("P0 is initialized(SATA2)\nSerial# :OTHER" + std::string(15, ' ')));
  EXPECT_EQ(out.Label27.text, Text(" Capacity: 100 GB"));

  // 0x23 gives P0 nibble 3 (inserted plus initialized), so it still reads as initialized. The
  // change of flags alone brings the new 100 GB capacity onto the panel.
  record.Ports(0x23);
  out = Present();
  EXPECT_EQ(out.state.ShownPortFlags, 0x23);
  EXPECT_EQ(out.Label27.text, Text(" Capacity: 100 GB"));
}

// In the activity byte, 0x01 is a rebuild toward P0 and 0x02 one toward P1. Bit 0x80 makes it a
// scan only when auto scan is supported. With both sides set (0x83), P0 is named. Bit 0x04 is a
// bad-sector mark that leaves the rebuild text unchanged.
TEST_F(PresentStatusTest, ProgressTextsAndScanButtons) {
  const ButtonUpdate hidden{std::nullopt, false};
  const struct {
    const char* name;
    bool autoScanSupported;
    std::uint8_t activity;
    std::uint8_t percent;
    const char* text;
    ButtonUpdate button3, button4;
  } cases[] = {
      {"rebuild toward P1", true, 0x02, 37, "Rebuild\n-> 37% ->", hidden, hidden},
      {"rebuild toward P0", true, 0x01, 37, "Rebuild\n<- 37% <-", hidden, hidden},
      {"P0 scan without auto-scan support is a rebuild", false, 0x81, 37, "Rebuild\n<- 37% <-", hidden,
       hidden},
      {"P1 scan without auto-scan support is a rebuild", false, 0x82, 5, "Rebuild\n-> 5% ->", hidden, hidden},
      {"P0 scan", true, 0x81, 37, "P0 Scan\n37%", {"Stop P0 Scan", true}, hidden},
      {"P1 scan", true, 0x82, 0, "P1 Scan\n0%", hidden, {"Stop P1 Scan", true}},
      {"both sides: P0 is named", true, 0x83, 100, "P0 Scan\n100%", {"Stop P0 Scan", true}, hidden},
      {"rebuild with a bad sector mark", true, 0x06, 99, "Rebuild\n-> 99% ->", hidden, hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the state makes each case draw as if it were first. Otherwise a repeated percent,
    // such as the 37 in several cases, would be skipped.
    input.state = {};
    autoScanSupported = c.autoScanSupported;
    record.Activity(c.activity).Percent(c.percent);
    const StatusPanelUpdate out = Present();
    EXPECT_EQ(out.Label18.text, Text(c.text));
    EXPECT_EQ(out.Button3.caption, c.button3.caption);
    EXPECT_EQ(out.Button3.visible, c.button3.visible);
    EXPECT_EQ(out.Button4.caption, c.button4.caption);
    EXPECT_EQ(out.Button4.visible, c.button4.visible);
    EXPECT_EQ(out.Button1.visible, true);
    EXPECT_EQ(out.state.ShownPercent, c.percent);
  }
}

// Two calls with the same scan and percent: the second draws no text and leaves the scan buttons
// as they are. Button1 is still shown as visible on every call.
TEST_F(PresentStatusTest, AnUnchangedPercentIsNotRedrawn) {
  record.Activity(0x81).Percent(37);
  Present();
  StatusPanelUpdate out = Present();
  EXPECT_EQ(out.Label18.text, std::nullopt);
  EXPECT_EQ(out.Button3.caption, std::nullopt) << "the scan buttons stay as they are";
  EXPECT_EQ(out.Button3.visible, std::nullopt);
  EXPECT_EQ(out.Button4.visible, std::nullopt);
  EXPECT_EQ(out.Button1.visible, true);

  record.Activity(0x02);  // a rebuild hides the scan buttons even at an unchanged percent
  out = Present();
  EXPECT_EQ(out.Label18.text, std::nullopt);
  EXPECT_EQ(out.Button3.visible, false);
  EXPECT_EQ(out.Button4.visible, false);

  record.Percent(38);
  EXPECT_EQ(Present().Label18.text, Text("Rebuild\n-> 38% ->"));
}

// Going idle sets ShownPercent back to 0xFF. Because of that, a new rebuild at the same 37 is
// drawn at once rather than being taken as unchanged.
TEST_F(PresentStatusTest, NoActivityForgetsTheShownPercent) {
  record.Activity(0x02).Percent(37);
  EXPECT_EQ(Present().state.ShownPercent, 37);
  record.Activity(0x00);
  const StatusPanelUpdate idle = Present();
  EXPECT_EQ(idle.state.ShownPercent, 0xFF);
  EXPECT_EQ(idle.Label18.text, Text("Normal"));
  record.Activity(0x02);
  EXPECT_EQ(Present().Label18.text, Text("Rebuild\n-> 37% ->")) << "drawn at once, same percent";
}

// Bit 0x04 marks P0 and 0x08 marks P1. Neither starts an activity, so the state text stays
// "Normal".
TEST_F(PresentStatusTest, BadSectorMarksFollowTheirBits) {
  const struct {
    std::uint8_t activity;
    const char* p0;
    const char* p1;
  } cases[] = {
      {0x04, "Bad Sector", ""}, {0x08, "", "Bad Sector"}, {0x0C, "Bad Sector", "Bad Sector"}, {0, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.activity));
    record.Activity(c.activity);
    const StatusPanelUpdate out = Present();
    EXPECT_EQ(out.StaticText6.text, Text(c.p0));
    EXPECT_EQ(out.StaticText7.text, Text(c.p1));
    EXPECT_EQ(out.Label18.text, Text("Normal")) << "a bad sector alone is no activity";
  }
}

// Every byte is zero: mode 0 is Striping and setting source 0 is muted without auto scan. Flags 0
// give empty columns and "Failure", and the firmware suffix falls to ".C00".
TEST_F(PresentStatusTest, AnAllZeroRecordShowsStripingMutedAndFailure) {
  record = RecordBytes();
  const StatusPanelUpdate out = Present(true);
  EXPECT_EQ(out.StaticText5.text, Text("F/W Rev. 090619.1.C00"));
  EXPECT_EQ(out.Label17.text, Text("Striping"));
  EXPECT_EQ(out.CheckBox6.checked, true);
  EXPECT_EQ(out.CheckBox7.checked, false);
  for (const LabelUpdate* l : {&out.Label19, &out.Label25, &out.Label24, &out.Label26})
    EXPECT_EQ(l->text, Text(""));
  EXPECT_EQ(out.Label27.text, Text(" Capacity: 0 GB"));
  EXPECT_EQ(out.Label18.text, Text("Failure"));
  EXPECT_EQ(out.StaticText6.text, Text(""));
  EXPECT_EQ(out.StaticText7.text, Text(""));
  EXPECT_TRUE(view.whole);
}

// A record without port flags while the recorder tracks a percent (40 here) counts as not whole.
// Only the firmware line is drawn, and the carried state stays as it was, even on a forced call.
TEST_F(PresentStatusTest, NoPortFlagsDuringTrackedProgressDrawOnlyTheFirmwareLine) {
  Present(true);
  record.Ports(0x00).Activity(0x02).Percent(50);
  lastPercent = 40;
  const PresentationState before = input.state;
  const StatusPanelUpdate out = Present(true);
  EXPECT_EQ(out.StaticText5.text, Text("F/W Rev. 090619.1.A10"));
  EXPECT_FALSE(view.whole);
  EXPECT_EQ(out.CheckBox6.checked, std::nullopt);
  EXPECT_EQ(out.Label17.text, std::nullopt);
  EXPECT_EQ(out.Label19.text, std::nullopt);
  EXPECT_EQ(out.Label18.text, std::nullopt);
  EXPECT_EQ(out.Button1.visible, std::nullopt);
  EXPECT_EQ(out.state.ShownPortFlags, before.ShownPortFlags);
  EXPECT_EQ(out.state.ShownPercent, before.ShownPercent);

  // With no percent tracked, the same flagless record is taken as whole, and its empty columns are
  // drawn.
  lastPercent = 0xFF;  // the recorder tracks nothing: the empty columns are drawn
  const StatusPanelUpdate drawn = Present();
  EXPECT_TRUE(view.whole);
  EXPECT_EQ(drawn.Label19.text, Text(""));
}

// While the user's settings are on their way to the device, a poll may still read the old
// ones: a pending write shows the user's choice (even when forced), a write sent a moment
// ago leaves the boxes alone until its cooldown is over, unless a redraw is forced.
TEST_F(PresentStatusTest, SettingsBoxesFollowTheUsersChoiceWhileAWriteIsInFlight) {
  // Bit 0 is clear (muted) and bit 1 is clear (auto scan off), so without a pending choice the
  // boxes show true and false.
  record.SettingSource(0x10);                // muted, auto scan off: the device's state before the write
  const SettingsChoice choice{false, true};  // what the user clicked: sound on, auto scan on
  using Box = std::optional<bool>;
  const struct {
    const char* name;
    std::optional<SettingsChoice> pending;
    std::uint8_t cooldown;
    bool force;
    Box buzzerMute;
    Box autoScan;
  } cases[] = {
      {"nothing in flight", std::nullopt, 0, false, true, false},
      {"request pending", choice, 0, false, false, true},
      {"request pending, forced redraw", choice, 0, true, false, true},
      {"pending and cooling down", choice, 3, true, false, true},
      {"cooling down", std::nullopt, 4, false, std::nullopt, std::nullopt},
      {"last cooldown tick", std::nullopt, 1, false, std::nullopt, std::nullopt},
      {"cooling down, forced redraw of another tab or the first status", std::nullopt, 2, true, true, false},
  };
  // A pending choice wins, forced or not, and even during a cooldown. A cooldown alone leaves both
  // boxes untouched unless the redraw is forced, which shows the device's own settings again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.pendingSettings = c.pending;
    input.settingsCooldown = c.cooldown;
    const StatusPanelUpdate out = Present(c.force);
    EXPECT_EQ(out.CheckBox6.checked, c.buzzerMute);
    EXPECT_EQ(out.CheckBox7.checked, c.autoScan);
    EXPECT_EQ(out.Label17.text, Text("Mirror")) << "the rest of the panel is drawn";
    EXPECT_TRUE(view.whole);
  }
}

}  // namespace
}  // namespace caspira
