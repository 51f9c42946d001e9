/*
 * Tests dispatch_command directly: how it reads arguments, its error texts, which names it claims,
 * and update_status and install_update. It then tests the bridge hook that building the main
 * window installs, which checks the window's invoke key and the page against the access tables
 * before a command runs. Refusals are shown by their side effects: no restart and no notifier
 * requests or badges. The notifier test runs itself again inside a temporary app bundle, because
 * notify and set_badge reach the centre only from there.
 */
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "app/app_state.hpp"
#include "context/build_settings.hpp"
#include "fake_backend.hpp"
#include "notifications/notifications.hpp"
#include "platform/app_bundle.hpp"

namespace zentrova::shell {
namespace {

using nlohmann::json;

// handled is what dispatch_command returned; answers holds every reply the command sent, in order.
struct Outcome {
  bool handled = false;
  std::vector<platform::CommandAnswer> answers;
};

// raw marks a bytes payload. Replies are collected through the callback, and dispatch_command
// reports whether it claimed the name.
Outcome call(const platform::AppHandle& app, const std::string& command, json args, bool raw = false) {
  Outcome out;
  platform::CommandCall c(command, std::move(args), raw, app,
                          [&out](platform::CommandAnswer a) { out.answers.push_back(std::move(a)); });
  out.handled = dispatch_command(c);
  return out;
}

class Commands : public ::testing::Test {
 protected:
  // Counts restart attempts recorded by the fake backend, failed ones included.
  std::size_t restarts() const { return fake_.backend->restarts.size(); }
  testing::FakeApp fake_ = testing::make_fake_app();
};

struct ArgCase {
  const char* name;
  const char* command;
  const char* args;  // JSON
  const char* error;  // nullptr: answered null
};

class CommandArguments : public Commands, public ::testing::WithParamInterface<ArgCase> {};

// Keys are read in a fixed order, and the first bad one gives the error. In notify_title_first,
// the missing title is reported although body is also a number.
TEST_P(CommandArguments, AreReadInOrderAndTheFirstBadOneRejects) {
  auto out = call(fake_.app, GetParam().command, json::parse(GetParam().args));
  EXPECT_TRUE(out.handled);
  ASSERT_EQ(out.answers.size(), 1u);
  // Exactly one reply per handled call, either an error text or a null value.
  const auto& a = out.answers[0];
  if (GetParam().error) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, GetParam().error);
  } else {
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
  }
  // The test binary runs outside a bundle: the centre is never touched.
  EXPECT_TRUE(fake_.backend->notifier->requests.empty());
  EXPECT_TRUE(fake_.backend->notifier->badges.empty());
}

constexpr const char* count_u32 = "invalid args `count` for command `set_badge`: ";
// 4294967295 is accepted and 4294967296 is refused, the largest count and the one above it. Extra
// keys are ignored, empty strings are accepted, and arguments that are not an object are reported
// as a missing key.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandArguments,
    ::testing::Values(
        ArgCase{"badge_zero", "set_badge", R"({"count":0})", nullptr},
        ArgCase{"badge_max", "set_badge", R"({"count":4294967295})", nullptr},
        ArgCase{"badge_extra_keys_ignored", "set_badge", R"({"count":1,"other":"x"})", nullptr},
        ArgCase{"badge_too_large", "set_badge", R"({"count":4294967296})",
                "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, expected u32"},
        ArgCase{"badge_negative", "set_badge", R"({"count":-1})",
                "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
        ArgCase{"badge_fraction", "set_badge", R"({"count":2.5})",
                "invalid args `count` for command `set_badge`: invalid type: floating point `2.5`, expected u32"},
        ArgCase{"badge_text", "set_badge", R"({"count":"3"})",
                "invalid args `count` for command `set_badge`: invalid type: string \"3\", expected u32"},
        ArgCase{"badge_null", "set_badge", R"({"count":null})",
                "invalid args `count` for command `set_badge`: invalid type: null, expected u32"},
        ArgCase{"badge_missing", "set_badge", R"({})",
                "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
        ArgCase{"badge_args_not_an_object", "set_badge", R"([1])",
                "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
        ArgCase{"notify_all", "notify", R"({"title":"t","body":"b","url":"/app","tag":"g"})", nullptr},
        ArgCase{"notify_empty_texts", "notify", R"({"title":"","body":"","url":"","tag":""})", nullptr},
        ArgCase{"notify_no_tag", "notify", R"({"title":"t","body":"b","url":"/app"})",
                "invalid args `tag` for command `notify`: command notify missing required key tag"},
        ArgCase{"notify_title_first", "notify", R"({"body":5,"url":"/app","tag":"g"})",
                "invalid args `title` for command `notify`: command notify missing required key title"},
        ArgCase{"notify_body_number", "notify", R"({"title":"t","body":5,"url":"/app"})",
                "invalid args `body` for command `notify`: invalid type: integer `5`, expected a string"},
        ArgCase{"notify_url_null", "notify", R"({"title":"t","body":"b","url":null,"tag":"g"})",
                "invalid args `url` for command `notify`: invalid type: null, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, ABytesPayloadIsRejectedNamingTheCommandAndKey) {
  // A raw call carries no JSON arguments, and the refusal names the command and the first key.
  auto out = call(fake_.app, "set_badge", nullptr, true);
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_EQ(out.answers[0].error,
            "invalid args `count` for command `set_badge`: command set_badge expected a value for key count but "
            "the IPC call used a bytes payload");
}

TEST_F(Commands, OtherNamesAreLeftToTheFramework) {
  // Names differing by case, a trailing space or a suffix, the empty name and "update" are not
  // claimed, and no reply is sent, so the framework can answer them.
  for (const char* name : {"Notify", "notify ", "set_badges", "", "update"}) {
    auto out = call(fake_.app, name, json::object());
    EXPECT_FALSE(out.handled) << name;
    EXPECT_TRUE(out.answers.empty()) << name;
  }
}

TEST_F(Commands, UpdateStatusAnswersThePendingVersion) {
  auto before = call(fake_.app, "update_status", json::object());
  ASSERT_EQ(before.answers.size(), 1u);
  // With no pending version, the answer is null.
  EXPECT_TRUE(before.answers[0].value.is_null());
  *app::app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  auto after = call(fake_.app, "update_status", json::object());
  ASSERT_EQ(after.answers.size(), 1u);
  // Once a version is stored in the shared state, update_status returns it as a JSON string.
  EXPECT_EQ(after.answers[0].value, json("0.2.0"));
}

TEST_F(Commands, InstallUpdateRestartsOnlyWithAVersionPending) {
  auto nothing = call(fake_.app, "install_update", json::object());
  ASSERT_EQ(nothing.answers.size(), 1u);
  // With no pending version, the command answers null and does not restart.
  EXPECT_TRUE(nothing.answers[0].value.is_null());
  EXPECT_EQ(restarts(), 0u);

  *app::app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  auto pending = call(fake_.app, "install_update", json::object());
  EXPECT_TRUE(pending.handled);
  // With a version pending, the call is still handled but sends no reply.
  EXPECT_TRUE(pending.answers.empty()) << "a restarting application answers nothing";
  ASSERT_EQ(restarts(), 1u);
  // The restart is started with the fake app's executable.
  EXPECT_EQ(fake_.backend->restarts[0].executable, testing::fake_executable);
}

TEST_F(Commands, InstallUpdateWhoseRestartCannotStartCanBeCalledAgain) {
  fake_.backend->fail_restart = true;
  *app::app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  // Each call makes one more restart attempt. A failed start neither exits nor clears the pending
  // version, so the second call tries again.
  for (std::size_t i = 1; i <= 2; ++i) {
    auto out = call(fake_.app, "install_update", json::object());
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(restarts(), i);
  }
  EXPECT_FALSE(fake_.backend->exited);
  EXPECT_EQ(*app::app_state(fake_.app).pending_update_version.lock(), "0.2.0") << "the update still waits";
}

// The framework's checks in front of the handler, through the real bridge
// hook of the main window.
class BridgeMessages : public Commands {
 protected:
  void SetUp() override {
    platform::WindowSettings s;
    s.label = "main";
    s.url = url::parse("zentrova://localhost/index.html").value();
    // Building "main" with built-in content installs the real bridge hook, script and patterns
    // that the tests below use.
    ASSERT_TRUE(fake_.app->build_window_with_webview(std::move(s)));
    window_ = fake_.backend->windows.at(0);
    std::smatch m;
    // The key is the twenty characters inside the quotes of "var key = '...'" in the bridge
    // script. Without a match, SetUp fails.
    ASSERT_TRUE(std::regex_search(window_->settings.bridge_script, m, std::regex("var key = '([^']{20})'")));
    key_ = m[1];
  }

  // The one answer: (ok, text).
  std::pair<bool, std::string> send(const std::string& text, const std::string& page) {
    std::vector<std::pair<bool, std::string>> replies;
    // Calls go straight into the window's hook, together with the page address the framework would
    // report.
    window_->settings.on_bridge_message(
        {text, page, [&](bool ok, const std::string& answer) { replies.emplace_back(ok, answer); }});
    EXPECT_EQ(replies.size(), 1u) << text;
    // An empty pair is returned when no reply came, so the caller's checks fail instead of reading
    // past the end.
    return replies.empty() ? std::pair<bool, std::string>{} : replies[0];
  }

  std::string message(const std::string& command, const json& args) const {
    // Carries the window's own key and no "top" field.
    return json{{"key", key_}, {"command", command}, {"raw", false}, {"args", args}}.dump();
  }
  // A message as a page without the key could make it, claiming the top frame.
  static std::string without_key(const std::string& key, const std::string& command, const json& args) {
    // The caller picks the key, and "top" is set to true.
    return json{{"key", key}, {"top", true}, {"command", command}, {"raw", false}, {"args", args}}.dump();
  }

  std::shared_ptr<testing::FakeWindow> window_;
  std::string key_;
};

TEST_F(BridgeMessages, AdmittedCallsReachTheCommands) {
  // The development server and the built-in content, here with a query, are both admitted; a null
  // result comes back as the text "null".
  EXPECT_EQ(send(message("set_badge", {{"count", 2}}), "http://localhost:4310/app"),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(send(message("update_status", json::object()), "zentrova://localhost/index.html?target=x"),
            std::make_pair(true, std::string("null")));
  // An admitted call with bad arguments returns the command's own error text as the answer.
  EXPECT_EQ(send(message("set_badge", {{"count", -1}}), "http://localhost:4310/app").second,
            "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32");
  // The key shows the top frame; what the message says of its frame counts
  // for nothing either way.
  auto flagged = json::parse(message("update_status", json::object()));
  flagged["top"] = false;
  // The call is still admitted with "top" set to false.
  EXPECT_EQ(send(flagged.dump(), "http://localhost:4310/app"), std::make_pair(true, std::string("null")));
}

TEST_F(BridgeMessages, OnlyTheGrantedPagesOfAGrantedWindowGetTheBridge) {
  // The "main" window gets the three granted patterns: the custom scheme, the service host over
  // https and localhost over http.
  EXPECT_EQ(window_->settings.bridge_pages,
            (std::vector<std::string>{"zentrova://*/*", "https://" + *url::parse(context::service_origin)->host() + "/*",
                                      "http://localhost/*"}));
  platform::WindowSettings other;
  other.label = "settings";
  other.url = url::parse("http://localhost:4310/app").value();
  ASSERT_TRUE(fake_.app->build_window_with_webview(std::move(other)));
  const auto& s = fake_.backend->windows.at(1)->settings;
  // A "settings" window gets no patterns, no script and no hook, even on an admitted page.
  EXPECT_TRUE(s.bridge_pages.empty());
  EXPECT_TRUE(s.bridge_script.empty());
  EXPECT_FALSE(s.on_bridge_message);
}

TEST_F(BridgeMessages, RefusedCallsNeverReachTheCommands) {
  struct Case {
    std::string text, page, answer;
  };
  // An ACL refusal covers a page or command outside the grants; bad_key covers a key that does not
  // match this window's.
  const std::string acl = "Command set_badge not allowed by ACL";
  const std::string bad_key = "the call does not carry this window's invoke key";
  const std::string wrong_key = without_key("00000000000000000000", "set_badge", {{"count", 1}});
  // A page given as an address, https on localhost, an unparsable page, a data: or blob: document
  // and an object-storage host are refused by the ACL. An empty or wrong key, a command outside
  // the grants and a JSON array are refused with their own texts.
  for (const auto& c : std::vector<Case>{
           {message("set_badge", {{"count", 1}}), "http://127.0.0.1:4310/app", acl},
           {message("set_badge", {{"count", 1}}), "https://localhost:4310/app", acl},
           {message("set_badge", {{"count", 1}}), "not a url", acl},
           {message("set_badge", {{"count", 1}}), "data:text/html,<p>", acl},
           {message("set_badge", {{"count", 1}}), "blob:http://localhost:4310/0b9c-41", acl},
           {message("set_badge", {{"count", 1}}), "https://bucket.r2.cloudflarestorage.com/page.html", acl},
           {without_key("", "set_badge", {{"count", 1}}), "http://localhost:4310/app", bad_key},
           {wrong_key, "http://localhost:4310/app", bad_key},
           {message("plugin:dialog|confirm", json::object()), "http://localhost:4310/app",
            "Command plugin:dialog|confirm not allowed by ACL"},
           {"[1]", "http://localhost:4310/app", "the call could not be read: not a JSON object"},
       }) {
    auto [ok, answer] = send(c.text, c.page);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_EQ(answer, c.answer) << c.text << " from " << c.page;
  }
  // A lone surrogate never becomes a text that reaches D-Bus.
  for (const std::string& bad :
       {std::string("not json"),
        R"({"key":")" + key_ + R"(","top":true,"command":"notify","args":{"title":"\ud800"}})"}) {
    auto [ok, answer] = send(bad, "http://localhost:4310/app");
    EXPECT_FALSE(ok);
    // Input that is not JSON at all, and a lone surrogate escape, both fail while being read,
    // before any command runs.
    EXPECT_TRUE(answer.starts_with("the call could not be read: [json.exception.parse_error")) << answer;
  }
}

// What a refused call would have done, with an update waiting: a restart.
// The same call admitted restarts, so the check can see one.
TEST_F(BridgeMessages, ARefusedInstallUpdateNeverRestarts) {
  *app::app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  const std::string install = message("install_update", json::object());
  for (const auto& [text, page] : std::vector<std::pair<std::string, std::string>>{
           {install, "http://127.0.0.1:4310/app"},
           {install, "data:text/html,<p>"},
           {without_key("", "install_update", json::object()), "http://localhost:4310/app"},
           {without_key("00000000000000000000", "install_update", json::object()), "http://localhost:4310/app"},
       }) {
    // Each refusal leaves the restart count at zero.
    EXPECT_FALSE(send(text, page).first) << text << " from " << page;
    EXPECT_EQ(restarts(), 0u) << text << " from " << page;
  }
  std::vector<std::pair<bool, std::string>> replies;
  // The hook is called directly, because an admitted install sends no reply and send() expects
  // exactly one.
  window_->settings.on_bridge_message(
      {install, "http://localhost:4310/app", [&](bool ok, const std::string& a) { replies.emplace_back(ok, a); }});
  // The admitted call does restart, which shows the zero counts above are real refusals.
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(replies.empty()) << "a restarting application answers nothing";
}

// notify and set_badge reach the notification centre only from a bundle, so
// this test runs again in a copy of the test binary inside one.
constexpr const char* in_bundle_variable = "ZENTROVA_TEST_IN_BUNDLE";

TEST_F(BridgeMessages, RefusedNotifyAndSetBadgeReachNoNotifier) {
  // Outside a bundle, the test binary is copied to Tests.app/Contents/MacOS in a temporary folder.
  // Only this test is run again in that copy, with the variable set. The folder is then removed,
  // and the test passes if the child exited with 0.
  if (!platform::in_app_bundle()) {
    // If the variable is set but the process is not in a bundle, the copy failed to count as one,
    // and rerunning would repeat without end.
    ASSERT_EQ(std::getenv(in_bundle_variable), nullptr) << "the copy inside the bundle is not in a bundle";
    auto folder = std::filesystem::temp_directory_path() /
                  ("zentrova-shell-tests-" + std::to_string(::getpid()));
    auto exe = folder / "Tests.app" / "Contents" / "MacOS" / "shell_tests";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(platform::executable_path(), exe,
                               std::filesystem::copy_options::overwrite_existing);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The path is single-quoted for the shell, and the filter names this one test as suite.name.
    std::string command = std::string(in_bundle_variable) + "=1 '" + exe.string() +
                          "' --gtest_filter=" + test->test_suite_name() + "." + test->name();
    int status = std::system(command.c_str());
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return;
  }
  // Only this in-bundle run reaches the notifier checks below.
  const auto& centre = *fake_.backend->notifier;
  const json note = {{"title", "t"}, {"body", "b"}, {"url", "/app"}, {"tag", "g"}};
  for (const auto& [text, page] : std::vector<std::pair<std::string, std::string>>{
           {message("notify", note), "http://127.0.0.1:4310/app"},
           {message("set_badge", {{"count", 3}}), "blob:http://localhost:4310/0b9c-41"},
           {without_key("", "notify", note), "http://localhost:4310/app"},
           {without_key("00000000000000000000", "set_badge", {{"count", 3}}), "http://localhost:4310/app"},
       }) {
    // Each refused call leaves the centre with no requests and no badges.
    EXPECT_FALSE(send(text, page).first) << text << " from " << page;
    EXPECT_TRUE(centre.requests.empty()) << text << " from " << page;
    EXPECT_TRUE(centre.badges.empty()) << text << " from " << page;
  }
  // From the development server, notify and set_badge are both admitted.
  EXPECT_TRUE(send(message("notify", note), "http://localhost:4310/app").first);
  EXPECT_TRUE(send(message("set_badge", {{"count", 3}}), "http://localhost:4310/app").first);
  EXPECT_EQ(centre.requests.size(), 1u);
  // Each admitted call reaches the centre once, and the badge records the count 3.
  EXPECT_EQ(centre.badges, std::vector<std::uint32_t>{3});
}

}  // namespace
}  // namespace zentrova::shell
