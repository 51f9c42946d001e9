/*
 * Checks the window-state helpers end to end: the JSON text for a map of named records, and
 * refresh_record, which folds a window snapshot into a record. It also covers restore_plan, which
 * turns a record and the monitors into a size, place and flags to apply, and the file functions
 * that save, read and clean up around the state file. Records are built positionally as width,
 * height, x, y, prev_x, prev_y, maximized, visible, decorated and fullscreen, the order the
 * expected JSON shows. Snapshots are width, height, x, y, maximized, minimized, visible, decorated
 * and fullscreen, as the names of the kept cases show. The file tests run in a fresh temporary
 * folder per test.
 */
#include "platform/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "support/read_only_folder.hpp"

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;

// A negative x and false values for decorated and fullscreen make the sample cover signed numbers
// and both flag values.
const WindowStateRecord sample{1000, 700, -20, 35, 5, 6, true, true, false, false};

// Members come out in declaration order, indented by two spaces per level, with no newline after
// the closing brace.
TEST(WindowStateFormat, IsPrettyPrintedWithMembersInTheirOrder) {
  EXPECT_EQ(serialize_window_state({{"main", sample}}),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1000,\n"
            "    \"height\": 700,\n"
            "    \"x\": -20,\n"
            "    \"y\": 35,\n"
            "    \"prev_x\": 5,\n"
            "    \"prev_y\": 6,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
}

TEST(WindowStateFormat, ReadsBackWhatItWrites) {
  WindowStateRecords records{{"main", sample}, {"other", WindowStateRecord{}}};
  // A default record must round-trip as well as the sample.
  EXPECT_EQ(parse_window_state(serialize_window_state(records)), records);
}

struct BadFile {
  const char* name;
  const char* text;
};

class BadWindowStateFiles : public ::testing::TestWithParam<BadFile> {};

// Each bad text must yield no main record, whether the whole text is unreadable or only that
// record is.
TEST_P(BadWindowStateFiles, GiveNoRecordForTheWindow) {
  EXPECT_EQ(parse_window_state(GetParam().text).count("main"), 0u);
}

// The members after width and height, closing the record; each case puts its own width and height
// before it.
constexpr const char* good_tail =
    R"("x": 1, "y": 2, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false})";

// The cases refuse a width given as text, a negative width, an x of 4294967296 (beyond any 32-bit
// value), a flag given as 1 and a missing member, rather than converting or defaulting them.
INSTANTIATE_TEST_SUITE_P(
    Table, BadWindowStateFiles,
    ::testing::Values(BadFile{"empty", ""}, BadFile{"truncated", R"({"main": {"width": 1000, "hei)"},
                      BadFile{"not_json", "\x7f" "ELF\x02\x01"}, BadFile{"array", "[1, 2]"},
                      BadFile{"null", "null"}, BadFile{"record_not_object", R"({"main": 5})"},
                      BadFile{"width_text", R"({"main": {"width": "wide", "height": 700, )"
                                            R"("x": 1, "y": 2, "prev_x": 0, "prev_y": 0, "maximized": false, )"
                                            R"("visible": true, "decorated": true, "fullscreen": false}})"},
                      BadFile{"negative_width", R"({"main": {"width": -5, "height": 700, )"
                                                R"("x": 1, "y": 2, "prev_x": 0, "prev_y": 0, "maximized": false, )"
                                                R"("visible": true, "decorated": true, "fullscreen": false}})"},
                      BadFile{"x_too_large", R"({"main": {"width": 5, "height": 700, )"
                                             R"("x": 4294967296, "y": 2, "prev_x": 0, "prev_y": 0, )"
                                             R"("maximized": false, "visible": true, "decorated": true, )"
                                             R"("fullscreen": false}})"},
                      BadFile{"flag_as_number", R"({"main": {"width": 5, "height": 7, "x": 1, "y": 2, )"
                                                R"("prev_x": 0, "prev_y": 0, "maximized": 1, "visible": true, )"
                                                R"("decorated": true, "fullscreen": false}})"},
                      BadFile{"member_missing", R"({"main": {"width": 5, "height": 7, "x": 1, "y": 2, )"
                                                R"("prev_x": 0, "prev_y": 0, "maximized": false}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowStateFormat, ABadRecordDoesNotTakeAGoodOneWithIt) {
  // A broken record comes first; the good one after it must still be read.
  auto text = std::string(R"({"broken": {"width": "x"}, "main": {"width": 900, "height": 600, )") + good_tail + "}";
  auto records = parse_window_state(text);
  ASSERT_EQ(records.count("main"), 1u);
  EXPECT_EQ(records.at("main").width, 900u);
  EXPECT_EQ(records.count("broken"), 0u);
}

TEST(RefreshRecord, ANormalWindowRecordsEverythingAndKeepsItsEarlierPlace) {
  WindowStateRecord r = sample;
  r.maximized = false;
  // Sample with maximized off, and a normal, decorated 800x600 snapshot at 300,200. The record
  // takes the new size, place and decorated flag, while prev_x and prev_y take the old place, -20
  // and 35.
  refresh_record(r, WindowSnapshot{800, 600, 300, 200, false, false, true, true, false}, state_all, false);
  EXPECT_EQ(r, (WindowStateRecord{800, 600, 300, 200, -20, 35, false, true, true, false}));
}

struct KeptCase {
  const char* name;
  WindowSnapshot window;
};

class RefreshKeepsSizeAndPlace : public ::testing::TestWithParam<KeptCase> {};

// While the window is maximized, minimized or hidden, size and place keep the last normal values,
// 1000x700 at 10,20, but maximized and fullscreen still follow the window.
TEST_P(RefreshKeepsSizeAndPlace, WhileTheWindowIsNotInItsNormalState) {
  WindowStateRecord r{1000, 700, 10, 20, 0, 0, false, true, true, false};
  const auto& w = GetParam().window;
  refresh_record(r, w, state_all, false);
  EXPECT_EQ(r.width, 1000u);
  EXPECT_EQ(r.height, 700u);
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 20);
  EXPECT_EQ(r.maximized, w.maximized);
  EXPECT_EQ(r.fullscreen, w.fullscreen);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefreshKeepsSizeAndPlace,
    ::testing::Values(KeptCase{"maximized", {1920, 1050, 0, 0, true, false, true, true, false}},
                      KeptCase{"minimized", {1000, 700, -32000, -32000, false, true, true, true, false}},
                      KeptCase{"hidden", {1000, 700, 0, 0, false, false, false, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefreshRecord, AZeroSizeIsNotRecorded) {
  WindowStateRecord r{1000, 700, 10, 20, 0, 0, false, true, true, false};
  // A 0x0 snapshot leaves the recorded 1000x700 in place.
  refresh_record(r, WindowSnapshot{0, 0, 10, 20, false, false, true, true, false}, state_all, false);
  EXPECT_EQ(r.width, 1000u);
  EXPECT_EQ(r.height, 700u);
}

TEST(RefreshRecord, OnlyTheFlagsAskedForChange) {
  WindowStateRecord r{1000, 700, 10, 20, 0, 0, false, true, true, false};
  // With only state_size, width and height become 800x600; every other member stays, even
  // decorated and fullscreen, which the snapshot flips.
  refresh_record(r, WindowSnapshot{800, 600, 30, 40, false, false, true, false, true}, state_size, false);
  EXPECT_EQ(r, (WindowStateRecord{800, 600, 10, 20, 0, 0, false, true, true, false}));
}

// The first with a panel along its top, the second with none.
const std::vector<Monitor> two_monitors{{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}},
                                        {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}}};

// A single monitor whose work area is the whole 1920x1080 screen.
const std::vector<Monitor> one_monitor{{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}};

using Place = std::optional<std::pair<std::int32_t, std::int32_t>>;

struct PlaceCase {
  const char* name;
  const std::vector<Monitor>* monitors;
  std::int32_t x, y;
  Place position;
};

class RestorePlace : public ::testing::TestWithParam<PlaceCase> {};

// A 1280 x 820 frame: kept where a stretch of its top edge can be grabbed,
// else centred in the work area of the monitor it covers most.
TEST_P(RestorePlace, KeepsOnlyAPlaceWhoseTitleBarCanBeGrabbed) {
  // A 1280x820 frame at the case's place, with every flag that moves it off.
  WindowStateRecord r{1280, 820, GetParam().x, GetParam().y, 0, 0, false, true, true, false};
  auto plan = restore_plan(r, state_all, *GetParam().monitors);
  ASSERT_TRUE(plan.size);
  EXPECT_EQ(*plan.size, std::make_pair(1280u, 820u));
  EXPECT_EQ(plan.position, GetParam().position);
}

// One monitor: (1920-1280)/2 = 320 and (1080-820)/2 = 130. First monitor of two: its work area
// starts at y 30 and is 1050 tall, so 30+(1050-820)/2 = 145. Second: 1920+(1280-1280)/2 = 1920 and
// (1024-820)/2 = 102.
constexpr std::pair<std::int32_t, std::int32_t> centred_on_one{320, 130};
// Below the first monitor's panel; the second's own centre.
constexpr std::pair<std::int32_t, std::int32_t> centred_on_first{320, 145}, centred_on_second{1920, 102};

// The cases put the limit at 64 px. At y 1016 the frame's top 64 px end at the bottom edge, 1080,
// and the place is kept; at 1017 they are cut. At x -1216 or 1856 exactly 64 px of the top edge
// stay on screen, and one pixel further the frame is centred. A top edge above a work area, as at
// y -1 or at y 10 under the first monitor's panel, is centred as well, and a frame over no monitor
// goes to the first one.
INSTANTIATE_TEST_SUITE_P(
    Table, RestorePlace,
    ::testing::Values(
        PlaceCase{"one_within", &one_monitor, 100, 100, std::pair{100, 100}},
        PlaceCase{"one_top_edge_700_px_above", &one_monitor, 100, -700, centred_on_one},
        PlaceCase{"one_top_edge_1_px_above", &one_monitor, 100, -1, centred_on_one},
        PlaceCase{"one_top_edge_at_the_top", &one_monitor, 100, 0, std::pair{100, 0}},
        PlaceCase{"one_title_bar_just_above_the_bottom", &one_monitor, 100, 1016, std::pair{100, 1016}},
        PlaceCase{"one_title_bar_cut_by_the_bottom", &one_monitor, 100, 1017, centred_on_one},
        PlaceCase{"one_64_px_of_the_top_on_the_left", &one_monitor, -1216, 100, std::pair{-1216, 100}},
        PlaceCase{"one_63_px_of_the_top_on_the_left", &one_monitor, -1217, 100, centred_on_one},
        PlaceCase{"one_64_px_of_the_top_on_the_right", &one_monitor, 1856, 100, std::pair{1856, 100}},
        PlaceCase{"one_63_px_of_the_top_on_the_right", &one_monitor, 1857, 100, centred_on_one},
        PlaceCase{"two_first_monitor", &two_monitors, 100, 50, std::pair{100, 50}},
        PlaceCase{"two_under_the_panel", &two_monitors, 100, 10, centred_on_first},
        PlaceCase{"two_second_monitor", &two_monitors, 2500, 300, std::pair{2500, 300}},
        PlaceCase{"two_across_both", &two_monitors, 1900, 100, std::pair{1900, 100}},
        PlaceCase{"two_partly_left_of_the_screen", &two_monitors, -500, 100, std::pair{-500, 100}},
        PlaceCase{"two_top_edge_above_the_second", &two_monitors, 2500, -300, centred_on_second},
        PlaceCase{"two_partly_below_the_second", &two_monitors, 2500, 1000, centred_on_second},
        PlaceCase{"two_below_the_second", &two_monitors, 2500, 1030, centred_on_first},
        PlaceCase{"two_only_a_sliver_visible", &two_monitors, 1900, 1070, centred_on_first},
        PlaceCase{"two_unplugged_monitor_to_the_left", &two_monitors, -3000, 100, centred_on_first}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestorePlan, CentresOnlyAWindowWhoseSizeItKnows) {
  WindowStateRecord r{0, 0, 100, -700, 0, 0, false, true, true, false};
  // With no saved size there is nothing to centre, so no place is planned.
  EXPECT_FALSE(restore_plan(r, state_all, one_monitor).position) << "no size saved: the default place";
  r.width = 1280, r.height = 820;
  EXPECT_FALSE(restore_plan(r, state_all, {}).position) << "no monitor known";
  EXPECT_FALSE(restore_plan(r, state_all & ~state_size, one_monitor).position);
  // A size cut down to the work area fills it.
  r.width = r.height = 4000;
  auto plan = restore_plan(r, state_all, two_monitors);
  // 4000x4000 is cut to the first monitor's work area, 1920x1050, which it then fills from the
  // area's corner at 0,30.
  EXPECT_EQ(plan.position, (Place{{0, 30}}));
}

struct SizeCase {
  const char* name;
  WindowStateRecord record;
  std::vector<Monitor> monitors;
  std::pair<std::uint32_t, std::uint32_t> size;
};

class RestoreSize : public ::testing::TestWithParam<SizeCase> {};

// Each saved size is cut to the work area of its monitor and must also fit in an int.
TEST_P(RestoreSize, StaysWithinTheWorkAreaOfItsMonitor) {
  auto plan = restore_plan(GetParam().record, state_all, GetParam().monitors);
  ASSERT_TRUE(plan.size);
  EXPECT_EQ(*plan.size, GetParam().size);
  EXPECT_LE(plan.size->first, static_cast<std::uint32_t>(std::numeric_limits<int>::max()));
  EXPECT_LE(plan.size->second, static_cast<std::uint32_t>(std::numeric_limits<int>::max()));
}

// The largest uint32_t, the biggest size a record can hold.
constexpr std::uint32_t u32_max = 4294967295u;

// 800x1070 is shortened to the first work area's height of 1050, and a frame at 2000,10 is cut to
// the second monitor's 1280x1024. With no monitor known, only the int limit applies, so 4294967295
// becomes 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreSize,
    ::testing::Values(
        SizeCase{"fits", {1000, 700, 100, 100, 0, 0, false, true, true, false}, two_monitors, {1000, 700}},
        SizeCase{"largest_saved_size", {u32_max, u32_max, 100, 100, 0, 0, false, true, true, false},
                 two_monitors, {1920, 1050}},
        SizeCase{"taller_than_the_work_area", {800, 1070, 100, 0, 0, 0, false, true, true, false},
                 two_monitors, {800, 1050}},
        SizeCase{"on_the_second_monitor", {3000, 3000, 2000, 10, 0, 0, false, true, true, false},
                 two_monitors, {1280, 1024}},
        SizeCase{"off_every_monitor", {u32_max, 5000, -9000, -9000, 0, 0, false, true, true, false},
                 two_monitors, {1920, 1050}},
        SizeCase{"no_monitor_known", {u32_max, 600, 0, 0, 0, 0, false, true, true, false}, {},
                 {2147483647u, 600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestorePlan, FollowsTheSavedFlagsAndNeverHidesTheWindow) {
  // Zero size, maximized, hidden, undecorated and full screen.
  WindowStateRecord r{0, 0, 100, 100, 0, 0, true, false, false, true};
  auto plan = restore_plan(r, state_all, two_monitors);
  EXPECT_FALSE(plan.size) << "a zero size is not restored";
  EXPECT_TRUE(plan.maximized);
  EXPECT_TRUE(plan.fullscreen);
  // decorated is optional in the plan, and the saved false is carried as an explicit value.
  EXPECT_EQ(plan.decorated, std::optional<bool>(false));
  // The plan has no way to hide the window: a saved "visible": false once
  // started the application with no window at all.
  EXPECT_FALSE(restore_plan(r, 0, two_monitors).position);
}

class WindowStateFile : public ::testing::Test {
 protected:
  // The config and identifier folders do not exist yet, so the first write must create them.
  void SetUp() override {
    char tmpl[] = "/tmp/window-state-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    file_ = root_ / "config" / "com.example" / ".window-state.json";
  }
  void TearDown() override {
    ::chmod(file_.parent_path().c_str(), 0700);
    fs::remove_all(root_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path root_, file_;
};

TEST_F(WindowStateFile, IsWrittenIntoAPrivateFolderWithNoTemporaryFileLeft) {
  ASSERT_TRUE(write_window_state_file(file_, {{"main", sample}}));
  EXPECT_EQ(read(file_), serialize_window_state({{"main", sample}}));
  EXPECT_EQ(read_window_state_file(file_).at("main"), sample);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one entry, the state file, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(WindowStateFile, AFailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(write_window_state_file(file_, {{"main", sample}}));
  auto before = read(file_);
  {
    // Within this scope the folder is expected to refuse writes, so the save must fail and the
    // file must keep its old text.
    test::ReadOnlyFolder folder(file_.parent_path());
    ASSERT_FALSE(folder.writable());
    EXPECT_FALSE(write_window_state_file(file_, {{"main", WindowStateRecord{}}}));
  }
  EXPECT_EQ(read(file_), before);
}

TEST_F(WindowStateFile, AWriteThatCannotReplaceTheFileLeavesNoTemporaryFile) {
  // A folder now stands at the state file's own path, so the final replace must fail.
  fs::create_directories(file_ / "in-the-way");
  EXPECT_FALSE(write_window_state_file(file_, {{"main", sample}}));
  // The one entry is the folder in the way, so any temporary file written for the save was
  // removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(WindowStateFile, AFileOver64KiBIsNotRead) {
  ASSERT_TRUE(write_window_state_file(file_, {{"main", sample}}));
  auto text = read(file_);
  // Still a good document, padded with white space.
  auto write_padded = [&](std::size_t size) {
    // Trailing spaces keep the JSON valid, so only the size decides whether the file is read.
    std::ofstream(file_, std::ios::trunc) << text << std::string(size - text.size(), ' ');
  };
  // 65536 bytes are still read; 65537 give no records at all.
  write_padded(64 * 1024);
  EXPECT_EQ(read_window_state_file(file_).count("main"), 1u) << "64 KiB exactly is read";
  write_padded(64 * 1024 + 1);
  EXPECT_TRUE(read_window_state_file(file_).empty());
}

TEST_F(WindowStateFile, InterruptedSavesAreRemovedAndNothingElse) {
  ASSERT_TRUE(write_window_state_file(file_, {{"main", sample}}));
  auto folder = file_.parent_path();
  // The cases mark the shape of an interrupted save's name: the state file's name, a dot, then six
  // letters or digits. .bak, .abc, .abcdefg, .ab-def and another file's prefix miss that shape and
  // stay.
  const std::vector<std::string> stale{".window-state.json.a1B2c3", ".window-state.json.XXXXXX"};
  const std::vector<std::string> kept{".window-state.json", ".window-state.json.bak", ".window-state.json.abc",
                                      ".window-state.json.abcdefg", ".window-state.json.ab-def",
                                      "other.json.a1B2c3", "sessions"};
  for (const auto& name : stale) std::ofstream(folder / name) << "{";
  for (const auto& name : kept)
    if (!fs::exists(folder / name)) std::ofstream(folder / name) << "{";
  // Of the temporary name's shape, but never made by a save: a save's file
  // is a regular file.
  fs::create_directory(folder / ".window-state.json.dir123");
  std::ofstream(root_ / "elsewhere.json") << "{}";
  // A link to an existing file and a dangling link, both with a matching name; neither may be
  // removed, and the target must keep its text.
  fs::create_symlink(root_ / "elsewhere.json", folder / ".window-state.json.lnk123");
  fs::create_symlink(root_ / "missing.json", folder / ".window-state.json.dng123");
  remove_interrupted_saves(file_);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / ".window-state.json.dir123")) << "only files are removed";
  for (const char* link : {".window-state.json.lnk123", ".window-state.json.dng123"})
    EXPECT_TRUE(fs::is_symlink(folder / link)) << link << ": a link is not a save's file";
  EXPECT_EQ(read(root_ / "elsewhere.json"), "{}");
  EXPECT_EQ(read_window_state_file(file_).at("main"), sample);
  // A path whose folder does not exist must return without error.
  remove_interrupted_saves(root_ / "missing" / ".window-state.json");  // no folder: nothing to do
}

TEST_F(WindowStateFile, AMissingFileReadsAsNoRecords) {
  EXPECT_TRUE(read_window_state_file(file_).empty());
  // Both a missing path and a folder at the path read as no records.
  EXPECT_TRUE(read_window_state_file(root_).empty()) << "a folder in place of the file";
}

TEST(WindowStatePath, LivesInTheConfigurationFolderOfTheIdentifier) {
  // The environment is process-wide, so the old values are saved here and put back at the end.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  // An absolute XDG_CONFIG_HOME is used as it stands, followed by the identifier and
  // .window-state.json.
  EXPECT_EQ(window_state_path("com.zentrova.desktop"), "/home/u/.cfg/com.zentrova.desktop/.window-state.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
  EXPECT_EQ(window_state_path("id"), "/home/u/.config/id/.window-state.json");
  ::setenv("HOME", home.c_str(), 1);
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zentrova::platform
