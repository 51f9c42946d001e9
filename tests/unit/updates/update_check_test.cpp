/*
 * Drives the update check with a fake app and a scripted fake updater, and checks what it leaves
 * behind: dialogs shown, scripts evaluated in the main window, the pending version, the restart
 * menu item, the running flag and the time stamp of the last check. A table crosses eight endpoint
 * behaviours with menu and background checks. Separate tests hold a first check at a gate to test
 * the overlap guard, throw from the updater, repeat checks once an update waits, drop the
 * pending-version lock during a throw, and remove the restart menu item.
 */
#include "updates/update_check.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/app_state.hpp"
#include "update_test_app.hpp"

namespace zentrova::updates {
namespace {

using platform::MessageButtons;
using platform::MessageKind;
using testing::offer_of;

// The exact script expected for version 0.1.12; the dialogs test shows update_event_script builds
// this same shape.
constexpr const char* ready_event =
    "window.dispatchEvent(new CustomEvent('zentrova:update', { detail: { version: \"0.1.12\" } }))";
constexpr const char* ready_message =
    "Zentrova 0.1.12 is ready. Restart now to start using it? Nothing you've typed is lost: everything is "
    "saved as you go.";
constexpr const char* required_message =
    "Zentrova 0.1.12 is a required update. The app restarts now to finish installing it.";

// Each value picks how arrange scripts the fake updater. The three mandatory values differ only in
// the JSON type of "mandatory".
enum class Endpoint { no_updater, check_fails, nothing_new, install_fails, offered, mandatory, mandatory_as_text,
                      mandatory_as_number };

struct ExpectedDialog {
  std::string title, message;
  MessageKind kind;
  MessageButtons buttons;
};

// One row: a nullopt dialog means none may be shown; event and recorded say whether the script ran
// and the version was kept.
struct OutcomeCase {
  const char* name;
  Endpoint endpoint;
  bool interactive;
  std::optional<ExpectedDialog> dialog;
  bool event;     // "zentrova:update" dispatched in the main window
  bool recorded;  // the version waits and the restart item names it
};

const ExpectedDialog ready_dialog{"Update ready", ready_message, MessageKind::info,
                                  MessageButtons::confirm_cancel("Restart now", "Later")};
const ExpectedDialog required_dialog{"Update required", required_message, MessageKind::info,
                                     MessageButtons::custom("Restart")};

// Only a JSON true counts as mandatory. "true" as text gets the ready dialog from the menu, and 1
// in the background gets the event instead of the required dialog. An offer from the menu shows
// the ready dialog with no event, while in the background the event is sent with no dialog. A
// required update shows its dialog in both cases.
const OutcomeCase outcome_cases[] = {
    {"MenuNoUpdater", Endpoint::no_updater, true,
     ExpectedDialog{"Couldn't check for updates", "Updater does not have any endpoints set.", MessageKind::error,
                    MessageButtons::ok()},
     false, false},
    {"MenuCheckFails", Endpoint::check_fails, true,
     ExpectedDialog{"Couldn't check for updates", "Could not fetch a valid release JSON from the remote",
                    MessageKind::error, MessageButtons::ok()},
     false, false},
    {"MenuNothingNew", Endpoint::nothing_new, true,
     ExpectedDialog{"You're up to date", "Zentrova 0.1.11 is the latest version.", MessageKind::info,
                    MessageButtons::ok()},
     false, false},
    {"MenuInstallFails", Endpoint::install_fails, true,
     ExpectedDialog{"Couldn't install the update", "`Download request failed with status: 404 Not Found`",
                    MessageKind::error, MessageButtons::ok()},
     false, false},
    {"MenuOffered", Endpoint::offered, true, ready_dialog, false, true},
    {"MenuMandatory", Endpoint::mandatory, true, required_dialog, false, true},
    {"MenuMandatoryAsText", Endpoint::mandatory_as_text, true, ready_dialog, false, true},
    // Background checks are silent on every failure.
    {"BackgroundNoUpdater", Endpoint::no_updater, false, std::nullopt, false, false},
    {"BackgroundCheckFails", Endpoint::check_fails, false, std::nullopt, false, false},
    {"BackgroundNothingNew", Endpoint::nothing_new, false, std::nullopt, false, false},
    {"BackgroundInstallFails", Endpoint::install_fails, false, std::nullopt, false, false},
    {"BackgroundOffered", Endpoint::offered, false, std::nullopt, true, true},
    {"BackgroundMandatory", Endpoint::mandatory, false, required_dialog, false, true},
    {"BackgroundMandatoryAsNumber", Endpoint::mandatory_as_number, false, std::nullopt, true, true},
};

class CheckOutcome : public testing::UpdateTest, public ::testing::WithParamInterface<OutcomeCase> {
 protected:
  // nothing_new leaves the fake's own check behaviour in place. no_updater removes the backend's
  // updater, which the menu row reports as having no endpoints.
  void arrange(Endpoint endpoint) {
    using CheckResult = Result<std::optional<platform::UpdateOffer>>;
    // release is captured by value, so the returned check lambda stays valid after arrange
    // returns.
    auto offer = [](nlohmann::json release) {
      return [release] { return CheckResult(std::optional(offer_of("0.1.12", release))); };
    };
    switch (endpoint) {
      case Endpoint::no_updater: fake.backend->updater = nullptr; break;
      case Endpoint::check_fails:
        updater->on_check = [] {
          return CheckResult(make_error(ErrorKind::platform, "Could not fetch a valid release JSON from the remote"));
        };
        break;
      case Endpoint::nothing_new: break;
      case Endpoint::install_fails:
        updater->on_check = offer(nlohmann::json::object());
        updater->on_install = [](const platform::UpdateOffer&) {
          return Result<void>(make_error(ErrorKind::platform, "`Download request failed with status: 404 Not Found`"));
        };
        break;
      case Endpoint::offered: updater->on_check = offer({{"notes", "faster"}}); break;
      case Endpoint::mandatory: updater->on_check = offer({{"mandatory", true}}); break;
      case Endpoint::mandatory_as_text: updater->on_check = offer({{"mandatory", "true"}}); break;
      case Endpoint::mandatory_as_number: updater->on_check = offer({{"mandatory", 1}}); break;
    }
  }
};

TEST_P(CheckOutcome, ReportsRecordsAndAnnounces) {
  const auto& c = GetParam();
  arrange(c.endpoint);
  // The two stamps bracket the check, so last_update_check_secs can be required to fall between
  // them.
  auto before = now_unix_secs();
  check(c.interactive);
  auto after = now_unix_secs();

  auto shown = dialogs();
  if (c.dialog) {
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.dialog->title);
    EXPECT_EQ(shown[0].message, c.dialog->message);
    EXPECT_EQ(shown[0].kind, c.dialog->kind);
    EXPECT_TRUE(shown[0].buttons == c.dialog->buttons);
  } else {
    // shown[0] is only streamed when the expectation fails, that is when shown is not empty.
    EXPECT_TRUE(shown.empty()) << shown[0].title;
  }
  EXPECT_EQ(scripts(), c.event ? std::vector<std::string>{ready_event} : std::vector<std::string>{});
  if (c.recorded) {
    EXPECT_EQ(pending(), "0.1.12");
    EXPECT_EQ(restart_item->text(), "Restart to Update to 0.1.12");
    EXPECT_TRUE(restart_item->enabled());
  } else {
    // A failed download or installation leaves nothing behind.
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(restart_item->text(), "Restart to Update");
    EXPECT_FALSE(restart_item->enabled());
  }
  // The running flag has to be cleared after every outcome, failures included.
  EXPECT_FALSE(update_check_running);
  // Every check that runs stamps its start, failed ones too.
  EXPECT_GE(last_update_check_secs.load(), before);
  EXPECT_LE(last_update_check_secs.load(), after);
  EXPECT_EQ(restarts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(UpdateCheck, CheckOutcome, ::testing::ValuesIn(outcome_cases),
                         [](const auto& info) { return std::string(info.param.name); });

using UpdateCheck = testing::UpdateTest;

// close_gate makes the fake updater hold inside its check. wait_until_held guarantees that the
// first check is running before the stamp is set to 42.
TEST_F(UpdateCheck, ASecondCheckWhileOneRunsEndsAtOnce) {
  updater->close_gate();
  // The background check runs on its own thread, because the held gate would otherwise block this
  // test.
  std::thread first([this] { (void)testing::run_to_end(check_for_updates(fake.app, false)); });
  updater->wait_until_held();
  last_update_check_secs = 42;

  // This call must end at once: no dialog, no second updater call, the stamp left at 42, and the
  // flag still set by the first check.
  check(true);  // from the menu, while the background check runs
  EXPECT_TRUE(dialogs().empty());
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(last_update_check_secs, 42u) << "a check that did not run must not stamp its start";
  EXPECT_TRUE(update_check_running);

  // Opening the gate lets the first check finish; after the join the flag must be cleared.
  updater->open_gate();
  first.join();
  EXPECT_FALSE(update_check_running);
}

// The fake's check throws. The flag must still be cleared, and the next check must reach the
// updater (two calls in all) and show its dialog.
TEST_F(UpdateCheck, AnExceptionStillReleasesTheFlag) {
  updater->on_check = []() -> Result<std::optional<platform::UpdateOffer>> {
    throw std::runtime_error("the updater broke");
  };
  EXPECT_TRUE(testing::run_to_end(check_for_updates(fake.app, true)));
  EXPECT_FALSE(update_check_running);

  // The next check runs in full.
  updater->on_check = [] { return Result<std::optional<platform::UpdateOffer>>(std::nullopt); };
  check(true);
  EXPECT_EQ(updater->checks, 2);
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].title, "You're up to date");
}

// After the mandatory install, the two background checks only send the event again and the menu
// check only shows the ready dialog. The updater counts stay at one check and one install.
TEST_F(UpdateCheck, AWaitingUpdateIsAnnouncedAgainWithoutARequest) {
  updater->on_check = [] {
    return Result<std::optional<platform::UpdateOffer>>(offer_of("0.1.12", {{"mandatory", true}}));
  };
  check(false);
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].title, "Update required");

  check(false);
  check(false);
  EXPECT_EQ(scripts(), (std::vector<std::string>{ready_event, ready_event}));
  check(true);
  // The required flag is not kept: the menu check offers the restart.
  ASSERT_EQ(dialogs().size(), 2u);
  EXPECT_EQ(dialogs()[1].title, "Update ready");
  EXPECT_EQ(dialogs()[1].message, ready_message);
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(updater->installs, 1);
}

// The guard is still alive when the exception is thrown, so the lock is left in the state the
// test's name calls poisoned. The next check then cannot record the pending version, but it still
// relabels and enables the restart item and dispatches the event.
TEST_F(UpdateCheck, APoisonedPendingLockSkipsTheRecordOnly) {
  try {
    auto held = app::app_state(fake.app).pending_update_version.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  updater->on_check = [] { return Result<std::optional<platform::UpdateOffer>>(offer_of("0.1.12")); };
  check(false);
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(restart_item->text(), "Restart to Update to 0.1.12");
  EXPECT_TRUE(restart_item->enabled());
  EXPECT_EQ(scripts(), std::vector<std::string>{ready_event});
}

// With the restart item set to nullptr, the check still records the version and shows its dialog.
TEST_F(UpdateCheck, WithoutARestartItemTheMenuIsLeftAlone) {
  *app::app_state(fake.app).restart_update_item.lock() = nullptr;
  updater->on_check = [] { return Result<std::optional<platform::UpdateOffer>>(offer_of("0.1.12")); };
  check(true);
  EXPECT_EQ(pending(), "0.1.12");
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].title, "Update ready");
}

}  // namespace
}  // namespace zentrova::updates
