// The service end to end against a loopback endpoint: check, download,
// verify, install, and the ways each can fail.
#include <gtest/gtest.h>

#include "platform/updater/updater.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

namespace fs = std::filesystem;

// Each test starts from a bundle whose marker reads "old" and a release 0.1.12 served at
// check_path. That release points to /pkg, an archive of a bundle marked "new", signed with the
// fixture's key and the text "version:0.1.12".
class Service : public ::testing::Test {
 public:
  void SetUp() override {
    testing::make_bundle(bundle, "old");
    key_dir = std::make_unique<testing::TempDir>();
    key = testing::make_key(key_dir->path(), "release");
    package = testing::make_archive(testing::bundle_entries("new"));
    // Publishing the release before the package route is set does no harm: nothing is requested
    // until a test calls check.
    offer_release(key.sign(package, "version:0.1.12"));
    server.route("/pkg", {200, package});
  }

  // The path the default endpoint template expands to for version 0.1.11: target "linux", this
  // platform's arch, then the version. The route here and the template in config must agree, or
  // the check finds nothing.
  std::string check_path() const { return "/api/updates/desktop/linux/" + this_platform().arch + "/0.1.11"; }

  // The release uses "v0.1.12", while the main test expects an offer version of "0.1.12", so the
  // leading v is dropped. The platform key is "linux-<arch>-app". A later call replaces the answer
  // at check_path, which the failure tables use to swap in another URL or signature.
  void offer_release(const std::string& signature, const std::string& url_path = "/pkg") {
    nlohmann::json release = {{"version", "v0.1.12"},
                              {"platforms",
                               {{"linux-" + this_platform().arch + "-app",
                                 {{"url", server.url(url_path)}, {"signature", signature}}}}}};
    server.route(check_path(), {200, release.dump()});
  }

  // With no endpoints given, a single templated endpoint is used. The 3 s release deadline and the
  // 3 s package rate window are what the stalled test expects in its messages ("within 3 s", "over
  // 3 s").
  UpdaterConfig config(std::vector<std::string> endpoints = {}) {
    UpdaterConfig c;
    if (endpoints.empty())
      endpoints = {server.url("/api/updates/desktop/{{target}}/{{arch}}/{{current_version}}")};
    c.settings = {std::move(endpoints), key.public_setting()};
    c.app_name = "Zentrova";
    c.current_version = *parse_version("0.1.11");
    c.executable = bundle / "Contents/MacOS/zentrova-desktop";
    c.timeouts.release_deadline = std::chrono::seconds(3);
    c.timeouts.package_rate_window = std::chrono::seconds(3);
    return c;
  }

  // A failed build is recorded as a non-fatal test failure and yields nullptr.
  std::unique_ptr<platform::Updater> updater(UpdaterConfig c) {
    auto u = build_updater(std::move(c));
    if (!u) ADD_FAILURE() << u.error().message;
    return u ? std::move(*u) : nullptr;
  }

  // dir is declared before bundle because bundle's initializer calls dir.path(), and members are
  // initialized in declaration order.
  testing::TempDir dir;
  fs::path bundle = dir.path() / "Zentrova.app";
  std::unique_ptr<testing::TempDir> key_dir;
  testing::MinisignKey key;
  std::string package;
  testing::LoopbackServer server;
};

// The marker turning from "old" to "new" shows the install replaced the bundle. The request list
// shows one check with a JSON Accept, one download with an octet-stream Accept, and the current
// version in the User-Agent.
TEST_F(Service, ChecksDownloadsVerifiesAndInstalls) {
  auto u = updater(config());
  auto offer = u->check();
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.1.12");
  EXPECT_EQ((*offer)->package_url, server.url("/pkg"));
  auto r = u->fetch_and_install(**offer);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/marker"), "new");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, check_path());
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[1].accept, "application/octet-stream");
  EXPECT_EQ(seen[0].user_agent, "ZentrovaUpdater/0.1.11");
}

// A 204 gives no offer. Then, with the app at 0.1.12, an older version, the same version and a
// prerelease of 0.1.12 are all not newer, so none is offered.
TEST_F(Service, OffersNothingForNoContentOrNoNewerVersion) {
  server.route(check_path(), {204, ""});
  auto none = updater(config())->check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const char* v : {"0.1.11", "0.1.10", "0.1.12-beta.1+x"}) {
    auto c = config();
    // The config is rebuilt with version 0.1.12, so the template expands to the .../0.1.12 route
    // that is set below.
    c.current_version = *parse_version("0.1.12");
    server.route("/api/updates/desktop/linux/" + this_platform().arch + "/0.1.12",
                 {200, nlohmann::json{{"version", v}, {"url", "u"}, {"signature", "s"}}.dump()});
    auto r = updater(c)->check();
    ASSERT_TRUE(r) << v;
    EXPECT_FALSE(*r) << v;
  }
}

// Endpoints are tried in order. In the first case a 500 and an unrouted path come before the
// working endpoint, so an offer is still found. With only failing statuses the message is
// no_release_text. When invalid JSON comes first and a 500 follows, the JSON error is the one
// reported.
TEST_F(Service, TriesTheNextEndpointAndReportsTheLastError) {
  server.route("/broken", {500, "oops"});
  server.route("/garbage", {200, "not json"});
  auto found = updater(config({server.url("/broken"), server.url("/{{current_version}}/none"),
                               server.url("/api/updates/desktop/{{target}}/{{arch}}/{{current_version}}")}))
                   ->check();
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);

  auto nothing = updater(config({server.url("/broken"), server.url("/missing")}))->check();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, no_release_text);

  auto remembered = updater(config({server.url("/garbage"), server.url("/broken")}))->check();
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().message, "the release description is not valid JSON");
}

// The third route field makes the server stall. The check is stopped by the 3 s release deadline,
// and its message names the path.
TEST_F(Service, AStalledEndpointFailsInsteadOfHanging) {
  server.route(check_path(), {200, "", true});
  auto r = updater(config())->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(check_path()), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("no complete answer within 3 s"), std::string::npos) << r.error().message;

  // The package has no deadline, only a floor under its rate.
  offer_release(key.sign(package, "version:0.1.12"));
  server.route("/pkg", {200, "", true});
  auto u = updater(config());
  auto offer = u->check();
  ASSERT_TRUE(offer && *offer);
  auto download = u->fetch_and_install(**offer);
  ASSERT_FALSE(download);
  EXPECT_NE(download.error().message.find("fell below 1024 bytes a second over 3 s"), std::string::npos)
      << download.error().message;
}

// A description one byte over max_release_bytes has to be refused with a size error.
TEST_F(Service, AnOversizedReleaseDescriptionIsCutOff) {
  server.route(check_path(), {200, std::string(max_release_bytes + 1, ' ')});
  auto r = updater(config())->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("larger than"), std::string::npos) << r.error().message;
}

// One failure case: arrange changes the fixture's routes or release before the updater is built.
struct FailedInstall {
  const char* name;
  std::function<void(Service&)> arrange;
  std::string error;  // empty: any error
};

// Inherits Service so that arrange receives the whole fixture and can reach its key, package and
// server.
class InstallFails : public Service, public ::testing::WithParamInterface<FailedInstall> {};

// The bundle's snapshot must be identical after every failure, including a stalled download whose
// error text is not checked.
TEST_P(InstallFails, LeavesTheBundleUntouched) {
  auto before = testing::snapshot(bundle);
  GetParam().arrange(*this);
  auto u = updater(config());
  auto offer = u->check();
  ASSERT_TRUE(offer && *offer);
  auto r = u->fetch_and_install(**offer);
  ASSERT_FALSE(r);
  if (!GetParam().error.empty()) {
    EXPECT_EQ(r.error().message, GetParam().error);
  }
  EXPECT_EQ(testing::snapshot(bundle), before);
}

// Cases: the release points to the unrouted /gone (404); /pkg answers the nonstandard status 599;
// the signature comes from another key; one bit of the package is flipped; the download stalls.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallFails,
    ::testing::Values(
        FailedInstall{"not_found", [](Service& s) { s.offer_release(s.key.sign(s.package, "version:0.1.12"), "/gone"); },
                      "`Download request failed with status: 404 Not Found`"},
        FailedInstall{"unknown_status",
                      [](Service& s) {
                        s.server.route("/pkg", {599, ""});
                      },
                      "`Download request failed with status: 599 <unknown status code>`"},
        FailedInstall{"other_key",
                      [](Service& s) {
                        // The other key signs before other_dir goes out of scope at the end of the
                        // lambda.
                        testing::TempDir other_dir;
                        auto other = testing::make_key(other_dir.path(), "other");
                        s.offer_release(other.sign(s.package, "version:0.1.12"));
                      },
                      "The signature was created with a different key than the one provided"},
        FailedInstall{"tampered_package",
                      [](Service& s) {
                        auto tampered = s.package;
                        // XOR 1 flips the lowest bit of the middle byte, so the length stays the
                        // same and only the signature check can catch the change.
                        tampered[tampered.size() / 2] ^= 1;
                        s.server.route("/pkg", {200, tampered});
                      },
                      "The signature verification failed"},
        FailedInstall{"stalled_download", [](Service& s) { s.server.route("/pkg", {200, "", true}); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The executable sits under dir/bin instead of inside Zentrova.app. The check still runs, but the
// install is refused before anything is fetched, so the server sees only the check request.
TEST_F(Service, RefusesToInstallOutsideABundle) {
  auto c = config();
  c.executable = dir.path() / "bin" / "zentrova-desktop";
  auto u = updater(c);
  auto offer = u->check();
  ASSERT_TRUE(offer && *offer);
  auto r = u->fetch_and_install(**offer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, not_in_bundle_text);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing may be downloaded";
}

// With an executable but no endpoints the error is no_endpoints_text. With an endpoint but an
// empty executable it is no_extract_path_text.
TEST(BuildUpdater, NeedsEndpointsAndAnExecutable) {
  UpdaterConfig c;
  c.executable = "/opt/Zentrova.app/Contents/MacOS/zentrova-desktop";
  auto none = build_updater(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, no_endpoints_text);
  c.settings.endpoints = {"http://127.0.0.1:1/"};
  c.executable.clear();
  auto nowhere = build_updater(c);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, no_extract_path_text);
}

// endpoints must be an array of strings and pubkey a string. A single string for endpoints is
// refused, and so is an empty array with no pubkey.
TEST(UpdaterSettings, ReadsTheConfigurationEntry) {
  auto s = read_updater_settings({{"endpoints", {"https://a/{{target}}"}}, {"pubkey", "S0VZ"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://a/{{target}}"});
  EXPECT_EQ(s->pubkey, "S0VZ");
  EXPECT_FALSE(read_updater_settings({{"endpoints", "one"}, {"pubkey", "k"}}));
  EXPECT_FALSE(read_updater_settings({{"endpoints", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace zentrova::platform::updater
