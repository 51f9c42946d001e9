/*
 * Tests the desktop sign-in start: the hex state it makes, the browser page it opens, and the
 * loopback listener that takes one callback and passes it to the main window. The DesktopSignIn
 * fixture builds a fake app through setup_app. started() parses the last launched URL back into
 * its port and state, and wait_for_navigation() pumps the fake backend until the sign-in thread's
 * navigation arrives. Callbacks are sent over raw TCP to that port. The tests check the answer,
 * the stored pending state and the window's calls.
 */
#include "shell/sign_in_start.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/app_state.hpp"
#include "fake_backend.hpp"
#include "oauth/sign_in_callback.hpp"
#include "shell/setup.hpp"

namespace zentrova::shell {
namespace {

// Each byte becomes two lower-case digits, high nibble first: 0x0f gives "0f" and 0xa0 gives "a0".
// So 32 bytes give 64 characters, with "00" for every zero byte.
TEST(SignInState, IsLowerCaseHexHighHalfFirst) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x0f;
  bytes[1] = 0xa0;
  bytes[31] = 0xff;
  auto s = sign_in_state(bytes);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.substr(0, 4), "0fa0");
  // substr(60) covers the last two bytes: bytes[30] is zero and bytes[31] is 0xff, giving "00ff".
  EXPECT_EQ(s.substr(60), "00ff");
}

// Sends one request line to the listener and returns the whole answer.
std::string request(std::uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns an empty answer instead of aborting, so the caller's comparison
  // reports it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[1024];
  // Reads until recv returns 0 or an error, so this blocks until the listener closes the
  // connection after answering.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class DesktopSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = testing::make_fake_app();
    ASSERT_TRUE(setup_app(fake_.app));
    window_ = fake_.backend->windows.at(0);
  }

  // The browser page of the last start, split into port and state.
  std::pair<std::uint16_t, std::string> started() {
    auto launched = fake_.backend->launched_urls();
    EXPECT_FALSE(launched.empty());
    std::smatch m;
    // The page keeps only the origin of ZENTROVA_URL and drops its path, query and fragment. It
    // carries a decimal port and a 64-digit lower-case hex state, in this parameter order.
    static const std::regex page(R"(^http://127\.0\.0\.1:4310/desktop-auth\?port=([0-9]+)&state=([0-9a-f]{64})&app=desktop$)");
    if (launched.empty() || !std::regex_match(launched.back(), m, page)) {
      ADD_FAILURE() << (launched.empty() ? "nothing opened" : launched.back());
      // Port 0 marks a failed parse, and every test asserts against it before using the port.
      return {0, ""};
    }
    return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
  }

  // The sign-in thread asks for the navigation from its own thread.
  bool wait_for_navigation() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Pumping runs the work posted to the fake main loop, which is where the navigation happens.
      // It tries every 10 ms for up to 5 s.
      fake_.backend->pump();
      if (!window_->navigations.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared first, so the variable is set before fake_ is built and is restored only after the
  // other members are gone.
  testing::ScopedEnv env_{"ZENTROVA_URL", "http://127.0.0.1:4310/some/path?q=1#f"};
  testing::FakeApp fake_;
  std::shared_ptr<testing::FakeWindow> window_;
};

TEST_F(DesktopSignIn, OpensTheServicePageAndCompletesInTheMainWindow) {
  start_desktop_sign_in(fake_.app);
  auto [port, state] = started();
  ASSERT_NE(port, 0);
  EXPECT_EQ(*app::app_state(fake_.app).pending_sign_in_state.lock(), state);

  // The code is sent percent-encoded and with a plus sign, and the expected web-session URL
  // carries it unchanged: the query text is forwarded without decoding.
  auto answer = request(port, "GET /callback?code=c%2Fd+e&state=" + state + " HTTP/1.1\r\n");
  EXPECT_EQ(answer, oauth::signed_in_page);
  ASSERT_TRUE(wait_for_navigation());
  EXPECT_EQ(window_->navigations,
            (std::vector<std::string>{"http://127.0.0.1:4310/api/auth/desktop/web-session?code=c%2Fd+e&state=" + state}));
  // Navigation comes first, then unminimize, show and focus, in exactly this order.
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
  EXPECT_FALSE(app::app_state(fake_.app).pending_sign_in_state.lock()->has_value());
}

TEST_F(DesktopSignIn, AWrongStateAnswersButLeavesTheWindowAlone) {
  start_desktop_sign_in(fake_.app);
  auto [port, state] = started();
  ASSERT_NE(port, 0);
  EXPECT_EQ(request(port, "GET /callback?code=x&state=wrong HTTP/1.1\r\n"), oauth::signed_in_page);
  // Nothing signals that a rejected callback was handled, so the test waits a fixed 200 ms, then
  // pumps and checks that no navigation came.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake_.backend->pump();
  EXPECT_TRUE(window_->navigations.empty());
  EXPECT_FALSE(app::app_state(fake_.app).pending_sign_in_state.lock()->has_value()) << "the callback takes the value";
}

TEST_F(DesktopSignIn, OnlyTheLatestStartCanComplete) {
  start_desktop_sign_in(fake_.app);
  auto first = started();
  // A second start replaces the stored state, so the first listener's state no longer matches
  // anything.
  start_desktop_sign_in(fake_.app);
  auto second = started();
  ASSERT_NE(first.second, second.second);
  EXPECT_EQ(*app::app_state(fake_.app).pending_sign_in_state.lock(), second.second);

  EXPECT_EQ(request(second.first, "GET /callback?code=x&state=" + second.second + " HTTP/1.1\r\n"),
            oauth::signed_in_page);
  ASSERT_TRUE(wait_for_navigation());
  // The first listener still answers normally. Only the navigation count shows that it was turned
  // away.
  EXPECT_EQ(request(first.first, "GET /callback?code=x&state=" + first.second + " HTTP/1.1\r\n"),
            oauth::signed_in_page);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake_.backend->pump();
  EXPECT_EQ(window_->navigations.size(), 1u) << "the first sign-in found nothing stored";
}

}  // namespace
}  // namespace zentrova::shell
