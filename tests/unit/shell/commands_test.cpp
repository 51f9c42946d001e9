#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fake_backend.hpp"
#include "notifications/notifications.hpp"
#include "shell/app_state.hpp"

namespace zentrova::shell {
namespace {

using nlohmann::json;

struct Outcome {
  bool handled = false;
  std::vector<platform::CommandAnswer> answers;
};

Outcome call(const platform::AppHandle& app, const std::string& command, json args, bool raw = false) {
  Outcome out;
  platform::CommandCall c(command, std::move(args), raw, app,
                          [&out](platform::CommandAnswer a) { out.answers.push_back(std::move(a)); });
  out.handled = dispatch_command(c);
  return out;
}

class Commands : public ::testing::Test {
 protected:
  void TearDown() override { set_restart_to_update(nullptr); }
  testing::FakeApp fake_ = testing::make_fake_app();
};

struct ArgCase {
  const char* name;
  const char* command;
  const char* args;  // JSON
  const char* error;  // nullptr: answered null
};

class CommandArguments : public Commands, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(CommandArguments, AreReadInOrderAndTheFirstBadOneRejects) {
  auto out = call(fake_.app, GetParam().command, json::parse(GetParam().args));
  EXPECT_TRUE(out.handled);
  ASSERT_EQ(out.answers.size(), 1u);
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
  auto out = call(fake_.app, "set_badge", nullptr, true);
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_EQ(out.answers[0].error,
            "invalid args `count` for command `set_badge`: command set_badge expected a value for key count but "
            "the IPC call used a bytes payload");
}

TEST_F(Commands, OtherNamesAreLeftToTheFramework) {
  for (const char* name : {"Notify", "notify ", "set_badges", "", "update"}) {
    auto out = call(fake_.app, name, json::object());
    EXPECT_FALSE(out.handled) << name;
    EXPECT_TRUE(out.answers.empty()) << name;
  }
}

TEST_F(Commands, UpdateStatusAnswersThePendingVersion) {
  auto before = call(fake_.app, "update_status", json::object());
  ASSERT_EQ(before.answers.size(), 1u);
  EXPECT_TRUE(before.answers[0].value.is_null());
  *app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  auto after = call(fake_.app, "update_status", json::object());
  ASSERT_EQ(after.answers.size(), 1u);
  EXPECT_EQ(after.answers[0].value, json("0.2.0"));
}

TEST_F(Commands, InstallUpdateRestartsOnlyWithAVersionPending) {
  int restarts = 0;
  set_restart_to_update([&](const platform::AppHandle&) { ++restarts; });
  auto nothing = call(fake_.app, "install_update", json::object());
  ASSERT_EQ(nothing.answers.size(), 1u);
  EXPECT_TRUE(nothing.answers[0].value.is_null());
  EXPECT_EQ(restarts, 0);

  *app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  auto pending = call(fake_.app, "install_update", json::object());
  EXPECT_TRUE(pending.handled);
  EXPECT_TRUE(pending.answers.empty()) << "a restarting application answers nothing";
  EXPECT_EQ(restarts, 1);
}

TEST_F(Commands, InstallUpdateWithoutARegisteredRestartAnswersNull) {
  *app_state(fake_.app).pending_update_version.lock() = "0.2.0";
  auto out = call(fake_.app, "install_update", json::object());
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_TRUE(out.answers[0].value.is_null());
}

// The framework's checks in front of the handler, through the real bridge
// hook of the main window.
class BridgeMessages : public Commands {
 protected:
  void SetUp() override {
    platform::WindowSettings s;
    s.label = "main";
    s.url = url::parse("zentrova://localhost/index.html").value();
    ASSERT_TRUE(fake_.app->build_window_with_webview(std::move(s)));
    window_ = fake_.backend->windows.at(0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(window_->settings.bridge_script, m, std::regex("var key = '([^']{20})'")));
    key_ = m[1];
  }

  // The one answer: (ok, text).
  std::pair<bool, std::string> send(const std::string& text, const std::string& page) {
    std::vector<std::pair<bool, std::string>> replies;
    window_->settings.on_bridge_message(
        {text, page, [&](bool ok, const std::string& answer) { replies.emplace_back(ok, answer); }});
    EXPECT_EQ(replies.size(), 1u) << text;
    return replies.empty() ? std::pair<bool, std::string>{} : replies[0];
  }

  std::string message(const std::string& command, const json& args, bool top = true) const {
    return json{{"key", key_}, {"top", top}, {"command", command}, {"raw", false}, {"args", args}}.dump();
  }

  std::shared_ptr<testing::FakeWindow> window_;
  std::string key_;
};

TEST_F(BridgeMessages, AdmittedCallsReachTheCommands) {
  EXPECT_EQ(send(message("set_badge", {{"count", 2}}), "http://localhost:4310/app"),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(send(message("update_status", json::object()), "zentrova://localhost/index.html?target=x"),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(send(message("set_badge", {{"count", -1}}), "http://localhost:4310/app").second,
            "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32");
}

TEST_F(BridgeMessages, RefusedCallsNeverReachTheCommands) {
  struct Case {
    std::string text, page, answer;
  };
  const std::string acl = "Command set_badge not allowed by ACL";
  const std::string wrong_key = json{{"key", "00000000000000000000"}, {"top", true}, {"command", "set_badge"},
                                     {"args", {{"count", 1}}}}
                                    .dump();
  for (const auto& c : std::vector<Case>{
           {message("set_badge", {{"count", 1}}), "http://127.0.0.1:4310/app", acl},
           {message("set_badge", {{"count", 1}}), "https://localhost:4310/app", acl},
           {message("set_badge", {{"count", 1}}), "not a url", acl},
           {message("set_badge", {{"count", 1}}, false), "http://localhost:4310/app", acl},
           {wrong_key, "http://localhost:4310/app", "the call does not carry this window's invoke key"},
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
    EXPECT_TRUE(answer.starts_with("the call could not be read: [json.exception.parse_error")) << answer;
  }
}

}  // namespace
}  // namespace zentrova::shell
