/*
 * Tests how downloads are named and placed. A file name splits at its last dot to get its stem and
 * extension, a number " (n)" up to 999 is tried when the name is taken, and "download" is used as
 * a fallback name. The download handler reserves a hidden .part file in ~/Downloads for each
 * started download, lets the engine write into it, and on a successful finish moves it to the
 * first name free of both files and running downloads, then reveals it. move_without_replacing is
 * checked on file systems lacking RENAME_NOREPLACE or hard links, and create_partial_file is
 * checked for unique hidden names cut to whole UTF-8 characters.
 */
#include "shell/downloads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "app/app_state.hpp"
#include "fake_backend.hpp"
#include "shell/download_files.hpp"
#include "url/utf8.hpp"

namespace zentrova::shell {

// Found by argument lookup only where Move is declared.
void PrintTo(Move m, std::ostream* os) {
  *os << (m == Move::moved ? "moved" : m == Move::taken ? "taken" : "failed");
}

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so bytes such as NUL and 0xff come back unchanged.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder for each case, removed with everything in it.
template <class Base = ::testing::Test>
class InTempFolder : public Base {
 protected:
  // mkdtemp rewrites the template in place. If it fails, the ASSERT ends SetUp, root_ stays empty
  // and TearDown removes nothing.
  void SetUp() override {
    char tmpl[] = "/tmp/downloads-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
};

// first_numbered is the name expected when only the plain name is already taken.
struct SplitCase {
  const char* name;
  const char* stem;
  const char* extension;
  const char* first_numbered;
};

class DownloadNames : public ::testing::TestWithParam<SplitCase> {};

// Only /dl/<name> is marked taken, so the first numbered name is expected. The proposed folder
// /proposed is ignored and only the file name carries over into /dl.
TEST_P(DownloadNames, SplitAtTheLastDotThatIsNotTheFirstCharacter) {
  const auto& c = GetParam();
  EXPECT_EQ(split_download_name(c.name), std::make_pair(std::string(c.stem), std::string(c.extension)));
  auto taken = [&](const fs::path& p) { return p == fs::path("/dl") / c.name; };
  EXPECT_EQ(choose_download_destination("/dl", fs::path("/proposed") / c.name, taken),
            std::optional(fs::path("/dl") / c.first_numbered));
}

// Examples: "archive.tar.gz" splits before ".gz", ".profile" has its only dot at position 0 and so
// no extension, "notes." keeps "." as its extension, and spaces stay where they are.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadNames,
    ::testing::Values(SplitCase{"report.pdf", "report", ".pdf", "report (1).pdf"},
                      SplitCase{"archive.tar.gz", "archive.tar", ".gz", "archive.tar (1).gz"},
                      SplitCase{"README", "README", "", "README (1)"},
                      SplitCase{".profile", ".profile", "", ".profile (1)"},
                      SplitCase{"notes.", "notes", ".", "notes (1)."},
                      SplitCase{"download", "download", "", "download (1)"},
                      SplitCase{" spaced.pdf ", " spaced", ".pdf ", " spaced (1).pdf "}),
    [](const auto& info) {
      // Test names allow only letters, digits and underscores, so every other byte becomes '_'.
      std::string n;
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

struct FallbackCase {
  const char* name;
  fs::path proposed;
};

class FallbackName : public ::testing::TestWithParam<FallbackCase> {};

// With nothing taken, each of these proposals, which has no usable last component, becomes
// /dl/download.
TEST_P(FallbackName, IsDownload) {
  EXPECT_EQ(download_name(GetParam().proposed), "download");
  auto nothing = [](const fs::path&) { return false; };
  EXPECT_EQ(choose_download_destination("/dl", GetParam().proposed, nothing), std::optional(fs::path("/dl/download")));
}

INSTANTIATE_TEST_SUITE_P(Table, FallbackName,
                         ::testing::Values(FallbackCase{"no_component", "/proposed/"},
                                           FallbackCase{"empty", ""},
                                           FallbackCase{"spaces", "/proposed/   "},
                                           FallbackCase{"unicode_spaces", "/proposed/\u3000\u00a0\t"},
                                           FallbackCase{"dot", "/proposed/."},
                                           FallbackCase{"dot_dot", "/proposed/.."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Accents and spaces at both ends are kept. The invalid byte 0xff becomes U+FFFD.
TEST(DownloadName, IsTakenAsItIsExceptForBrokenUtf8) {
  EXPECT_EQ(download_name("/p/ résumé .txt"), " résumé .txt");
  EXPECT_EQ(download_name("/p/a\xff.txt"), "a\uFFFD.txt");
}

// The plain name and " (2)" are taken, so " (1)" is the first free number. The proposal has no
// folder part, which is also accepted.
TEST(ChooseDownloadDestination, TakesTheFirstFreeNumber) {
  std::set<fs::path> taken{"/dl/report.pdf", "/dl/report (2).pdf"};
  auto exists = [&](const fs::path& p) { return taken.count(p) > 0; };
  EXPECT_EQ(choose_download_destination("/dl", "report.pdf", exists), std::optional(fs::path("/dl/report (1).pdf")));
}

// 1000 checks are made: the plain name plus 1 to 999. When all are taken, the result is nullopt.
TEST(ChooseDownloadDestination, RefusesWhenEveryNumberUpTo999IsTaken) {
  int asked = 0;
  auto everything = [&](const fs::path&) { return ++asked, true; };
  // The plain name was handed back before, and the existing file overwritten.
  EXPECT_EQ(choose_download_destination("/dl", "report.pdf", everything), std::nullopt);
  EXPECT_EQ(asked, 1000);
}

using PathTaken = InTempFolder<>;

// The link points to a missing file, so fs::exists would follow it and report false. path_taken
// must still count the name as used.
TEST_F(PathTaken, CountsADanglingLinkAsTaken) {
  fs::create_symlink(root_ / "nowhere", root_ / "report.pdf");
  EXPECT_TRUE(path_taken(root_ / "report.pdf"));
  EXPECT_FALSE(path_taken(root_ / "other.pdf"));
}

// HOME points at the temp root, so the handler's Downloads folder is root_/Downloads, which does
// not exist until a download makes it.
class HandleDownload : public InTempFolder<> {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    if (HasFatalFailure()) return;
    home_ = root_;
    env_.emplace("HOME", home_.c_str());
    folder_ = home_ / "Downloads";
    fake_ = testing::make_fake_app();
  }

  // A download the engine was let go ahead with: it writes `body` into the
  // file it was given.
  struct Started {
    std::uint64_t id;
    fs::path partial;
    std::string url;
  };
  // The engine proposed a file elsewhere. The handler must change e.destination to a hidden file
  // it made, and the test then plays the engine by writing body there.
  Started request(const char* url, const char* name, const std::string& body = "whole") {
    platform::DownloadEvent e;
    e.id = next_id_++;
    e.url = *url::parse(url);
    e.destination = fs::path("/somewhere/else") / name;
    EXPECT_TRUE(handle_download(fake_.app, e));
    EXPECT_TRUE(e.replace_destination) << "the engine writes over the file made for it";
    // The body is written only if the handler really made the file. Otherwise, later checks see
    // nothing.
    if (fs::exists(e.destination)) std::ofstream(e.destination) << body;
    return {e.id, e.destination, url};
  }
  // True when the handler returns false for a new download.
  bool refused(const char* name) {
    platform::DownloadEvent e;
    e.id = next_id_++;
    e.url = *url::parse("http://localhost:4310/files/x");
    e.destination = fs::path("/somewhere/else") / name;
    return !handle_download(fake_.app, e);
  }
  // A finish carries only the id, the address and the result. The handler must find the rest from
  // its own record.
  void finish(const Started& d, bool success) {
    platform::DownloadEvent e;
    e.kind = platform::DownloadEventKind::finished;
    e.id = d.id;
    e.url = *url::parse(d.url);
    e.success = success;
    EXPECT_TRUE(handle_download(fake_.app, e));
  }
  static void create(const fs::path& p, const std::string& content = "theirs") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    if (fs::exists(folder_))
      for (auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Locks the downloads record kept in app state and counts the downloads still running.
  std::size_t in_flight() {
    auto lock = app::app_state(fake_.app).downloads.lock();
    return lock->size();
  }

  fs::path home_, folder_;
  std::optional<testing::ScopedEnv> env_;
  testing::FakeApp fake_;
  std::uint64_t next_id_ = 1;
};

TEST_F(HandleDownload, WritesAHiddenFileThenMovesItToItsNameAndRevealsIt) {
  auto d = request("http://localhost:4310/files/report.pdf", "report.pdf");
  EXPECT_EQ(d.partial.parent_path(), folder_) << "a missing Downloads folder is made";
  auto hidden = d.partial.filename().string();
  // rfind at position 0 finds the text only at the start, so this checks the hidden name begins
  // with ".report.pdf.".
  EXPECT_EQ(hidden.rfind(".report.pdf.", 0), 0u) << hidden;
  EXPECT_TRUE(hidden.ends_with(".part")) << hidden;
  EXPECT_EQ(listing(), std::vector<std::string>{hidden}) << "the name itself stays free while it runs";
  EXPECT_EQ(in_flight(), 1u);
  finish(d, true);
  EXPECT_EQ(listing(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(content(folder_ / "report.pdf"), "whole");
  EXPECT_EQ(fake_.backend->revealed_files(), (std::vector<fs::path>{folder_ / "report.pdf"}));
  EXPECT_EQ(in_flight(), 0u);

  // report.pdf now exists, so the next download of the same name is placed at report (1).pdf.
  auto next = request("http://localhost:4310/files/report.pdf", "report.pdf");
  finish(next, true);
  EXPECT_EQ(fake_.backend->revealed_files(),
            (std::vector<fs::path>{folder_ / "report.pdf", folder_ / "report (1).pdf"}));
}

TEST_F(HandleDownload, EachDownloadOfOneAddressHoldsANameOfItsOwn) {
  // Ended in the reverse order: each keeps the name it was given.
  std::vector<Started> started;
  // Each request reserves the next name while the earlier ones still run: 0 gets report.pdf, 1
  // gets report (1).pdf, 2 gets report (2).pdf.
  for (int i = 0; i < 3; ++i)
    started.push_back(request("http://localhost:4310/files/report.pdf", "report.pdf", "answer " + std::to_string(i)));
  EXPECT_EQ(in_flight(), 3u);
  for (int i = 2; i >= 0; --i) finish(started[i], true);
  EXPECT_EQ(content(folder_ / "report.pdf"), "answer 0");
  EXPECT_EQ(content(folder_ / "report (1).pdf"), "answer 1");
  EXPECT_EQ(content(folder_ / "report (2).pdf"), "answer 2");
  // Files are revealed in the order they finish, not the order they started.
  EXPECT_EQ(fake_.backend->revealed_files(),
            (std::vector<fs::path>{folder_ / "report (2).pdf", folder_ / "report (1).pdf", folder_ / "report.pdf"}));
  EXPECT_EQ(listing().size(), 3u);
}

TEST_F(HandleDownload, AFileThatTookItsNameMeanwhileIsKept) {
  // report.pdf is held by the first, report (1).pdf by the second; another
  // program then makes report (1).pdf: the second lands under the first name
  // free of files and of running downloads.
  auto first = request("http://localhost:4310/a", "report.pdf", "first");
  auto second = request("http://localhost:4310/b", "report.pdf", "second");
  create(folder_ / "report (1).pdf");
  finish(second, true);
  EXPECT_EQ(content(folder_ / "report (1).pdf"), "theirs");
  // The first download is still running and holds report.pdf, so the second skips both that name
  // and the other program's file.
  EXPECT_EQ(content(folder_ / "report (2).pdf"), "second");
  finish(first, true);
  EXPECT_EQ(content(folder_ / "report.pdf"), "first");
  EXPECT_EQ(fake_.backend->revealed_files(),
            (std::vector<fs::path>{folder_ / "report (2).pdf", folder_ / "report.pdf"}));
}

TEST_F(HandleDownload, AFailedDownloadRemovesOnlyItsOwnHiddenFile) {
  create(folder_ / "notes.txt");
  auto failed = request("http://localhost:4310/a", "report.pdf");
  auto running = request("http://localhost:4310/a", "report.pdf");
  finish(failed, false);
  // The listing is sorted, and the hidden name begins with '.', so it comes before "notes.txt".
  EXPECT_EQ(listing(), (std::vector<std::string>{running.partial.filename().string(), "notes.txt"}));
  EXPECT_TRUE(fake_.backend->revealed_files().empty());
  // Its name is free again.
  finish(running, true);
  // The second download keeps the report (1).pdf it reserved, even though report.pdf is free by
  // now.
  EXPECT_EQ(fake_.backend->revealed_files(), (std::vector<fs::path>{folder_ / "report (1).pdf"}));
  EXPECT_EQ(request("http://localhost:4310/a", "report.pdf").partial.parent_path(), folder_);
}

TEST_F(HandleDownload, AFailedDownloadLeavesTheFileThatTookItsName) {
  // The engine never wrote the name the download held: what stands there now
  // is the user's.
  auto d = request("http://localhost:4310/files/report.pdf", "report.pdf");
  using namespace std::string_literals;
  // The s suffix builds a std::string from the whole literal. A plain char pointer would stop at
  // the embedded NUL.
  const auto theirs = "the user's own\0report\xff"s;
  create(folder_ / "report.pdf", theirs);
  finish(d, false);
  EXPECT_EQ(listing(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(content(folder_ / "report.pdf"), theirs);
  EXPECT_TRUE(fake_.backend->revealed_files().empty());
}

TEST_F(HandleDownload, AnUnknownFinishRevealsNothing) {
  // This id was never requested, so nothing matches it.
  finish({12345, folder_ / "nothing", "http://localhost:4310/files/nothing"}, true);
  EXPECT_TRUE(fake_.backend->revealed_files().empty());
}

// The hidden file was removed before the finish arrived, so even a successful finish reveals
// nothing and makes no file.
TEST_F(HandleDownload, AHiddenFileRemovedBeforeTheFinishRevealsNothing) {
  auto d = request("http://localhost:4310/a", "a.txt");
  fs::remove(d.partial);
  finish(d, true);
  EXPECT_TRUE(fake_.backend->revealed_files().empty());
  EXPECT_TRUE(listing().empty());
}

TEST_F(HandleDownload, WithEveryNameTakenNothingOfTheUsersIsTouched) {
  // Numbers 0 to 999 fill all 1000 names, n = 0 being the plain name. The refusal must leave no
  // hidden file, so the count stays at 1000.
  for (int n = 0; n <= max_download_number; ++n) create(numbered_download_name(folder_, "r.pdf", n), std::to_string(n));
  EXPECT_TRUE(refused("r.pdf"));
  EXPECT_EQ(listing().size(), 1000u);

  // Taken while it ran: the whole file stays under its hidden name, shown.
  fs::remove(folder_ / "r (999).pdf");
  auto d = request("http://localhost:4310/a", "r.pdf");
  create(folder_ / "r (999).pdf", "999");
  finish(d, true);
  for (int n = 0; n <= max_download_number; ++n)
    EXPECT_EQ(content(numbered_download_name(folder_, "r.pdf", n)), std::to_string(n));
  EXPECT_EQ(fake_.backend->revealed_files(), std::vector<fs::path>{d.partial});
  EXPECT_EQ(content(d.partial), "whole");
}

// The exception is thrown while the downloads lock is held, which is meant to poison the record. A
// later download must then be refused before any hidden file is made.
TEST_F(HandleDownload, APoisonedRecordRefusesDownloads) {
  try {
    auto held = app::app_state(fake_.app).downloads.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(refused("a.txt"));
  EXPECT_TRUE(listing().empty()) << "no hidden file is left that nothing would move";
}

// What the folder holds: each name with its content, or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // A link is recorded by its target and never followed, so a dangling link neither throws nor
  // reads as empty content.
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    out[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : content(e.path());
  }
  return out;
}

// Returns a call that touches nothing and reports the given errno.
PathsCall answering(int error) {
  return [error](const fs::path&, const fs::path&) { return error; };
}

// A file system whose renameat2 answers `noreplace_error`, and its link
// `link_error` unless that is 0.
MoveCalls forcing(int noreplace_error, int link_error = 0) {
  // Members left unset keep their MoveCalls defaults. The link call is replaced only for a nonzero
  // error, so forcing(EINVAL) still makes real hard links.
  MoveCalls calls;
  calls.rename_noreplace = answering(noreplace_error);
  if (link_error != 0) calls.link = answering(link_error);
  return calls;
}

struct FileSystemKind {
  const char* name;
  MoveCalls calls;
};

// The four kinds are crossed with the five move cases, giving 20 tests.
const FileSystemKind file_system_kinds[] = {
    {"everything_works", {}},
    {"no_noreplace", forcing(EINVAL)},
    {"no_noreplace_no_links", forcing(EINVAL, EPERM)},
    {"no_noreplace_links_unsupported", forcing(EINVAL, EOPNOTSUPP)},
};

enum class AtName { nothing, file, empty_file, dangling_link };

struct MoveCase {
  const char* name;
  bool source;     // whether the finished file is there to move
  AtName at_name;  // what stands at the name before the move
  Move expected;
};

// An empty file or a dangling link at the name still counts as taken. A missing source is a
// failure, not a free name.
const MoveCase move_cases[] = {
    {"free_name", true, AtName::nothing, Move::moved},
    {"taken_file", true, AtName::file, Move::taken},
    {"taken_empty_file", true, AtName::empty_file, Move::taken},
    {"dangling_link", true, AtName::dangling_link, Move::taken},
    {"missing_source", false, AtName::nothing, Move::failed},
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const FileSystemKind& k, std::ostream* os) { *os << k.name; }

class MoveWithoutReplacing : public InTempFolder<::testing::TestWithParam<std::tuple<MoveCase, FileSystemKind>>> {
};

TEST_P(MoveWithoutReplacing, NeverReplacesAndSaysWhy) {
  const auto& [c, kind] = GetParam();
  // The hidden name follows the ".<name>.<random>.part" form.
  const std::string from = ".report.pdf.a1b2c3.part", to = "report.pdf";
  if (c.source) std::ofstream(root_ / from) << "whole";
  if (c.at_name == AtName::file) std::ofstream(root_ / to) << "theirs";
  if (c.at_name == AtName::empty_file) std::ofstream{root_ / to};
  if (c.at_name == AtName::dangling_link) fs::create_symlink(root_ / "nowhere", root_ / to);
  // The folder is recorded before the move. Only a move may change it, by dropping the hidden file
  // and putting its content at the name. A taken or failed result must leave every file and link
  // exactly as it was.
  auto expected = snapshot(root_);
  if (c.expected == Move::moved) {
    expected.erase(from);
    expected[to] = "whole";
  }
  EXPECT_EQ(move_without_replacing(root_ / from, root_ / to, kind.calls), c.expected);
  EXPECT_EQ(snapshot(root_), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, MoveWithoutReplacing,
                         ::testing::Combine(::testing::ValuesIn(move_cases), ::testing::ValuesIn(file_system_kinds)),
                         [](const auto& info) {
                           // For example, "taken_file__no_noreplace".
                           return std::string(std::get<0>(info.param).name) + "__" + std::get<1>(info.param).name;
                         });

// Where neither the flag nor hard links work, and another program puts a
// file of its own at the name once the shell has made its empty one there.
class MoveOverItsOwnFile : public InTempFolder<> {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    if (HasFatalFailure()) return;
    from_ = root_ / ".report.pdf.a1b2c3.part";
    to_ = root_ / "report.pdf";
    std::ofstream(from_) << "whole";
  }
  // The finished file where it was, and theirs at the name.
  std::map<std::string, std::string> both_kept() const {
    return {{from_.filename().string(), "whole"}, {to_.filename().string(), "theirs"}};
  }
  // Theirs is written under another name and then renamed onto the name in one step, replacing
  // whatever file is there.
  void theirs_renamed_over_the_name() {
    std::ofstream(root_ / "aside") << "theirs";
    fs::rename(root_ / "aside", to_);
  }

  fs::path from_, to_;
  // With no RENAME_NOREPLACE and no hard links, the move must fall back on creating its own empty
  // file at the name and then renaming over it.
  MoveCalls calls_ = forcing(EINVAL, EPERM);
};

TEST_F(MoveOverItsOwnFile, AFileThatTookTheNameBeforeTheRenameIsLeft) {
  // The empty file is made exclusively, and then, before its descriptor is returned, another
  // program's file replaces it. The move must see that the file at the name is no longer its own,
  // report taken, and leave both files.
  calls_.create_new = [&](const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    theirs_renamed_over_the_name();
    return fd;
  };
  EXPECT_EQ(move_without_replacing(from_, to_, calls_), Move::taken);
  EXPECT_EQ(snapshot(root_), both_kept());
}

TEST_F(MoveOverItsOwnFile, AFailedRenameLeavesAFileThatTookTheName) {
  // The rename fails with EIO after theirs has taken the name. The result is failed, and neither
  // the finished file nor theirs is removed.
  calls_.rename = [&](const fs::path&, const fs::path&) {
    theirs_renamed_over_the_name();
    return EIO;
  };
  EXPECT_EQ(move_without_replacing(from_, to_, calls_), Move::failed);
  EXPECT_EQ(snapshot(root_), both_kept());
}

using CreatePartialFile = InTempFolder<>;

// Two hidden files for one destination get different names. Making the second neither truncates
// nor reuses the first.
TEST_F(CreatePartialFile, EachHiddenFileOfOneDestinationIsNew) {
  auto first = create_partial_file(root_ / "report.pdf");
  ASSERT_TRUE(first) << first.error().message;
  std::ofstream(*first) << "first";
  auto second = create_partial_file(root_ / "report.pdf");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(content(*first), "first");
  EXPECT_EQ(content(*second), "");
}

// The 80 three-byte characters make every name longer than the limit, whatever the lead.
struct CutCase {
  const char* name;
  std::size_t lead;  // ASCII bytes before the three-byte characters
  std::size_t kept;  // the longest prefix of whole characters within 200 bytes
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class HiddenNameCut : public InTempFolder<::testing::TestWithParam<CutCase>> {};

TEST_P(HiddenNameCut, KeepsTheLongestPrefixOfWholeCharactersWithin200Bytes) {
  const auto& c = GetParam();
  std::string name(c.lead, 'a');
  for (int i = 0; i < 80; ++i) name += "\u20AC";
  auto partial = create_partial_file(root_ / name);
  ASSERT_TRUE(partial) << partial.error().message;
  // ".<kept>.XXXXXX.part"
  auto hidden = partial->filename().string();
  // Searching backwards from the byte just before ".part" finds the dot before the random part,
  // for example in ".aa.XXXXXX.part".
  auto random_dot = hidden.rfind('.', hidden.size() - partial_suffix.size() - 1);
  ASSERT_NE(random_dot, std::string::npos) << hidden;
  // kept is the text between the leading dot and that dot.
  auto kept = hidden.substr(1, random_dot - 1);
  // With lead 1, the characters start at bytes 1, 4, …, 199, and the one at 199 would end past
  // byte 199, so 199 bytes are kept.
  EXPECT_EQ(kept.size(), c.kept);
  EXPECT_EQ(kept, name.substr(0, c.kept));
  // Leaves room for ".wkdownload" to be appended within 255 bytes.
  EXPECT_LE(hidden.size() + std::string(".wkdownload").size(), 255u);
  // utf8_sanitize returns the name unchanged only if no character was split.
  EXPECT_EQ(url::utf8_sanitize(hidden), hidden) << "no character is cut in two";
  EXPECT_EQ(content(*partial), "");
}

// Byte 200 (from 0), the first past the limit, is the third, the second and
// the first byte of a character.
INSTANTIATE_TEST_SUITE_P(Table, HiddenNameCut,
                         ::testing::Values(CutCase{"lead_0", 0, 198}, CutCase{"lead_1", 1, 199},
                                           CutCase{"lead_2", 2, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrova::shell
