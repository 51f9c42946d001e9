#include "shell/downloads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/app_state.hpp"
#include "fake_backend.hpp"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

struct SplitCase {
  const char* name;
  const char* stem;
  const char* extension;
  const char* first_numbered;
};

class DownloadNames : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DownloadNames, SplitAtTheLastDotThatIsNotTheFirstCharacter) {
  const auto& c = GetParam();
  EXPECT_EQ(split_download_name(c.name), std::make_pair(std::string(c.stem), std::string(c.extension)));
  auto taken = [&](const fs::path& p) { return p == fs::path("/dl") / c.name; };
  EXPECT_EQ(choose_download_destination("/dl", fs::path("/proposed") / c.name, taken),
            std::optional(fs::path("/dl") / c.first_numbered));
}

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
      std::string n;
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

struct FallbackCase {
  const char* name;
  fs::path proposed;
};

class FallbackName : public ::testing::TestWithParam<FallbackCase> {};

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

TEST(DownloadName, IsTakenAsItIsExceptForBrokenUtf8) {
  EXPECT_EQ(download_name("/p/ résumé .txt"), " résumé .txt");
  EXPECT_EQ(download_name("/p/a\xff.txt"), "a\uFFFD.txt");
}

TEST(ChooseDownloadDestination, TakesTheFirstFreeNumber) {
  std::set<fs::path> taken{"/dl/report.pdf", "/dl/report (2).pdf"};
  auto exists = [&](const fs::path& p) { return taken.count(p) > 0; };
  EXPECT_EQ(choose_download_destination("/dl", "report.pdf", exists), std::optional(fs::path("/dl/report (1).pdf")));
}

TEST(ChooseDownloadDestination, RefusesWhenEveryNumberUpTo999IsTaken) {
  int asked = 0;
  auto everything = [&](const fs::path&) { return ++asked, true; };
  // The plain name was handed back before, and the existing file overwritten.
  EXPECT_EQ(choose_download_destination("/dl", "report.pdf", everything), std::nullopt);
  EXPECT_EQ(asked, 1000);
}

TEST(PathTaken, CountsADanglingLinkAsTaken) {
  char tmpl[] = "/tmp/downloads-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path root = tmpl;
  fs::create_symlink(root / "nowhere", root / "report.pdf");
  EXPECT_TRUE(path_taken(root / "report.pdf"));
  EXPECT_FALSE(path_taken(root / "other.pdf"));
  fs::remove_all(root);
}

class HandleDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/downloads-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    home_ = tmpl;
    env_.emplace("HOME", home_.c_str());
    folder_ = home_ / "Downloads";
    fake_ = testing::make_fake_app();
  }
  void TearDown() override { fs::remove_all(home_); }

  platform::DownloadEvent request(const char* url, const char* name) {
    platform::DownloadEvent e;
    e.url = *url::parse(url);
    e.destination = fs::path("/somewhere/else") / name;
    EXPECT_TRUE(handle_download(fake_.app, e));
    return e;
  }
  void finish(const char* url, bool success) {
    platform::DownloadEvent e;
    e.kind = platform::DownloadEventKind::finished;
    e.url = *url::parse(url);
    e.success = success;
    EXPECT_TRUE(handle_download(fake_.app, e));
  }
  static void create(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::size_t in_flight() {
    auto lock = app::app_state(fake_.app).downloads.lock();
    return lock->size();
  }

  fs::path home_, folder_;
  std::optional<testing::ScopedEnv> env_;
  testing::FakeApp fake_;
};

TEST_F(HandleDownload, SavesIntoDownloadsThenRevealsTheFinishedFile) {
  auto e = request("http://localhost:4310/files/report.pdf", "report.pdf");
  EXPECT_EQ(e.destination, folder_ / "report.pdf") << "a missing Downloads folder takes the plain name";
  EXPECT_EQ(in_flight(), 1u);
  create(e.destination);
  finish("http://localhost:4310/files/report.pdf", true);
  EXPECT_EQ(fake_.backend->revealed_files(), (std::vector<fs::path>{folder_ / "report.pdf"}));
  EXPECT_EQ(in_flight(), 0u);

  EXPECT_EQ(request("http://localhost:4310/files/report.pdf", "report.pdf").destination, folder_ / "report (1).pdf");
}

// The engine makes its file only when the body comes, long after the name
// was chosen.
TEST_F(HandleDownload, DownloadsStartedTogetherNeverShareAName) {
  for (const char* second_url :
       {"http://localhost:4310/files/report.pdf?copy", "http://localhost:4310/files/report.pdf"}) {
    SCOPED_TRACE(second_url);
    auto first = request("http://localhost:4310/files/report.pdf", "report.pdf");
    auto second = request(second_url, "report.pdf");
    EXPECT_EQ(first.destination, folder_ / "report.pdf");
    EXPECT_EQ(second.destination, folder_ / "report (1).pdf");
    finish("http://localhost:4310/files/report.pdf", false);
    finish(second_url, false);
    EXPECT_EQ(in_flight(), 0u);
  }
  // Once they have ended, unwritten, their names are free again.
  EXPECT_EQ(request("http://localhost:4310/files/report.pdf", "report.pdf").destination, folder_ / "report.pdf");
}

TEST_F(HandleDownload, AFailedOrUnknownFinishRevealsNothing) {
  auto e = request("http://localhost:4310/a", "a.txt");
  create(e.destination);
  finish("http://localhost:4310/a", false);
  finish("http://localhost:4310/never-requested", true);
  EXPECT_TRUE(fake_.backend->revealed_files().empty());
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(HandleDownload, AFileRemovedBeforeTheFinishIsNotRevealed) {
  request("http://localhost:4310/a", "a.txt");
  finish("http://localhost:4310/a", true);
  EXPECT_TRUE(fake_.backend->revealed_files().empty());
}

TEST_F(HandleDownload, TwoDownloadsOfOneAddressShareAnEntry) {
  create(folder_ / "r.pdf");
  auto first = request("http://localhost:4310/r", "r.pdf");
  create(first.destination);
  auto second = request("http://localhost:4310/r", "r.pdf");
  EXPECT_EQ(second.destination, folder_ / "r (2).pdf");
  create(second.destination);
  finish("http://localhost:4310/r", true);
  finish("http://localhost:4310/r", true);
  EXPECT_EQ(fake_.backend->revealed_files(), (std::vector<fs::path>{second.destination}));
}

}  // namespace
}  // namespace zentrova::shell
