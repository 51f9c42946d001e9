// The sign-in listener against real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.hpp"
#include "oauth/sign_in_callback.hpp"

namespace zentrova::oauth {
namespace {

using namespace std::chrono_literals;
using loopback::Leave;

// The expected web-session address keeps only the scheme, host and port of this address;
// /some/path?x=1 does not appear in it.
constexpr const char* default_app_address = "http://127.0.0.1:4310/some/path?x=1";
// How long a test waits for the server to end by itself after the request that decides the
// outcome.
constexpr auto prompt_end = 2s;

// The code is always c1, so only the state varies between the cases that use this.
std::string callback_request(const std::string& state) {
  return "GET /callback?code=c1&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The address the server is expected to hand to complete for a request from callback_request with
// the same state.
std::string web_session_href(const std::string& state) {
  return "http://127.0.0.1:4310/api/auth/desktop/web-session?code=c1&state=" + state;
}

struct RunOptions {
  std::string app_address = default_app_address;
  std::optional<std::string> pending{};  // what take_pending_state gives, once
  std::function<std::optional<std::string>()> take{};  // replaces pending when set
  std::chrono::steady_clock::duration lifetime = 10s;  // only a safety net unless a test sets it
};

// One serve_sign_in_callback thread on its own listener, recording what the
// server asks of the shell. The thread is always joined before this goes.
class ServerRun {
 public:
  // On either failure, no thread is started, the port stays 0 and the destructor returns at once.
  explicit ServerRun(RunOptions options) : pending_(std::move(options.pending)) {
    auto app = url::parse(options.app_address);
    if (!app) {
      ADD_FAILURE() << "bad app address " << options.app_address;
      return;
    }
    const auto listener = loopback::open_listener();
    if (listener.fd < 0) {
      ADD_FAILURE() << "could not open a listener";
      return;
    }
    port_ = listener.port;

    SignInSession session;
    session.listener_fd = listener.fd;
    session.app_address = std::move(*app);
    session.lifetime = options.lifetime;
    // takes_ is counted before either branch, so tests can check how many times the server asked.
    // The built-in pending state is handed out once, after which it is nullopt.
    session.take_pending_state = [this, take = std::move(options.take)]() -> std::optional<std::string> {
      ++takes_;
      if (take) return take();
      std::lock_guard lock(mutex_);
      return std::exchange(pending_, std::nullopt);
    };
    // Called on the server thread while the test may read completions, hence the lock.
    session.complete = [this](const url::Url& u) {
      std::lock_guard lock(mutex_);
      completions_.push_back(u.href());
    };
    // The promise is set only after serve_sign_in_callback returns, which lets ended() report the
    // end without joining the thread.
    std::promise<void> ended;
    ended_ = ended.get_future();
    started_ = std::chrono::steady_clock::now();
    // The callbacks capture this, so the object must outlive the thread; the join in the
    // destructor ensures it.
    thread_ = std::thread([session = std::move(session), ended = std::move(ended)]() mutable {
      serve_sign_in_callback(std::move(session));
      ended.set_value();
    });
  }

  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  ~ServerRun() {
    if (!thread_.joinable()) return;
    // A test that failed half-way may leave the server waiting; any callback ends it.
    if (!ended()) (void)loopback::exchange(port_, "GET /callback?code=&state=\n");
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // valid() is false when the constructor gave up before starting the thread.
  bool ended() const { return ended_.valid() && ended_.wait_for(0s) == std::future_status::ready; }
  // Waits for the server to end by itself.
  bool ends_within(std::chrono::steady_clock::duration limit) const {
    return ended_.valid() && ended_.wait_for(limit) == std::future_status::ready;
  }

  int takes() const { return takes_; }
  std::vector<std::string> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> pending_;
  std::vector<std::string> completions_;
  // Incremented on the server thread without the mutex, so it is atomic.
  std::atomic<int> takes_{0};
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::future<void> ended_;
  std::thread thread_;
};

// The listener is still there: a correct callback now completes the sign-in and ends it.
void expect_callback_still_completes(ServerRun& run, const std::string& pending) {
  EXPECT_EQ(loopback::exchange(run.port(), callback_request(pending)), signed_in_page);
  EXPECT_TRUE(run.ends_within(prompt_end));
  EXPECT_EQ(run.completions(), std::vector<std::string>{web_session_href(pending)});
  // A refused connection shows the listener socket was closed, not just left unserved.
  EXPECT_TRUE(loopback::connect_refused(run.port()));
}

// Replaces only the first {port} mark; a request without the mark is returned unchanged.
std::string with_port(std::string request, std::uint16_t port) {
  const std::string mark = "{port}";
  if (const auto at = request.find(mark); at != std::string::npos) {
    request.replace(at, mark.size(), std::to_string(port));
  }
  return request;
}

// The name becomes the test's suffix, so it must be a valid gtest name, such as the identifiers
// used below.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Every White_Space code point but the line feed, which would end the line.
const std::string all_white_space =
    "\t\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
    "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86"
    "\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
    "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";

// --- callbacks that end the sign-in ---------------------------------------

struct AnsweredCase {
  const char* name;
  std::string request;
  std::optional<std::string> pending;
  std::optional<std::string> completion;  // href given to complete, if any
  // How the client ends the exchange: read the answer, or close or reset without reading.
  Leave leave = Leave::after_reading;
  std::string app_address = default_app_address;
};

// Only the first 80 characters are printed, so the long padded requests keep failure output short.
void PrintTo(const AnsweredCase& c, std::ostream* os) { *os << testing::PrintToString(c.request.substr(0, 80)); }

class CallbackAnswered : public testing::TestWithParam<AnsweredCase> {};

TEST_P(CallbackAnswered, AnswersThenClosesTheListener) {
  const AnsweredCase& c = GetParam();
  ServerRun run({.app_address = c.app_address, .pending = c.pending});
  const std::string answer = loopback::exchange(run.port(), c.request, c.leave);
  // In the other modes the client leaves before reading, so whatever it got is not checked.
  if (c.leave == Leave::after_reading || c.leave == Leave::half_close_then_read) {
    EXPECT_EQ(answer, signed_in_page);
  }
  ASSERT_TRUE(run.ends_within(prompt_end));
  // Every ending callback takes the pending state exactly once, including when the state differs
  // or nothing is pending.
  EXPECT_EQ(run.takes(), 1);
  // A mismatched state still gets the signed-in page and ends the server; only complete is
  // skipped.
  std::vector<std::string> expected;
  if (c.completion) expected.push_back(*c.completion);
  EXPECT_EQ(run.completions(), expected);
  EXPECT_TRUE(loopback::connect_refused(run.port()));
}

// The comparison is exact and case-sensitive, and is done on decoded values. In
// DecodedValuesAreUsed, state x+y%21 decodes to "x y!" and matches. The code decodes to "a b/c"
// and is form-encoded again as a+b%2Fc. An app address with no web-session form (mailto) ends the
// sign-in without completing.
INSTANTIATE_TEST_SUITE_P(
    State, CallbackAnswered,
    testing::Values(
        AnsweredCase{"Matches", callback_request("s1"), "s1", web_session_href("s1")},
        // The comparison and the address use the decoded values.
        AnsweredCase{"DecodedValuesAreUsed", "GET /callback?code=a+b%2Fc&state=x+y%21 HTTP/1.1\r\n", "x y!",
                     "http://127.0.0.1:4310/api/auth/desktop/web-session?code=a+b%2Fc&state=x+y%21"},
        AnsweredCase{"EmptyValuesCount", "GET /callback?code=&state= HTTP/1.1\r\n", "",
                     "http://127.0.0.1:4310/api/auth/desktop/web-session?code=&state="},
        AnsweredCase{"Differs", callback_request("s2"), "s1", std::nullopt},
        AnsweredCase{"DiffersInCase", callback_request("ABC"), "abc", std::nullopt},
        AnsweredCase{"IsAPrefix", callback_request("s"), "s1", std::nullopt},
        AnsweredCase{"NothingPending", callback_request("s1"), std::nullopt, std::nullopt},
        AnsweredCase{"NoWebSessionAddress", callback_request("s1"), "s1", std::nullopt, Leave::after_reading,
                     "mailto:someone@zentrova.com"},
        AnsweredCase{"ClientClosesBeforeTheAnswer", callback_request("s1"), "s1", web_session_href("s1"),
                     Leave::close_without_reading},
        AnsweredCase{"ClientResetsBeforeTheAnswer", callback_request("s1"), "s1", web_session_href("s1"),
                     Leave::reset_without_reading}),
    case_name<AnsweredCase>);

// The method is ignored, the version is optional, and parameters may come in any order. Any
// White_Space separates the parts, and end of stream can end the line.
INSTANTIATE_TEST_SUITE_P(
    RequestLine, CallbackAnswered,
    testing::Values(
        AnsweredCase{"AnyMethod", "BOGUS /callback?code=c1&state=s1 HTTP/1.1\r\n", "s1", web_session_href("s1")},
        AnsweredCase{"NoVersion", "GET /callback?code=c1&state=s1\n", "s1", web_session_href("s1")},
        AnsweredCase{"ParamsInAnyOrder", "GET /callback?x=1&state=s1&code=c1 HTTP/1.1\r\n", "s1",
                     web_session_href("s1")},
        AnsweredCase{"EveryWhiteSpaceSeparates",
                     all_white_space + "GET" + all_white_space + "/callback?code=c1&state=s1" + all_white_space +
                         "HTTP/1.1" + all_white_space + "\n",
                     "s1", web_session_href("s1")},
        // U+200B looks like a space but is not White_Space, so it stays in the state.
        AnsweredCase{"ZeroWidthSpaceDoesNotSeparate", "GET /callback?code=c1&state=s1\xE2\x80\x8B HTTP/1.1\r\n",
                     "s1", std::nullopt},
        AnsweredCase{"EndOfStreamEndsALineWithoutFeed", "GET /callback?code=c1&state=s1", "s1",
                     web_session_href("s1"), Leave::half_close_then_read},
        // The state sits past the first receive.
        AnsweredCase{"LongerThanOneReceive",
                     "GET /callback?pad=" + std::string(20000, 'p') + "&code=c1&state=s1 HTTP/1.1\r\n", "s1",
                     web_session_href("s1")},
        AnsweredCase{"JustUnderTheBound",
                     "GET /callback?code=c1&state=s1&pad=" + std::string(max_request_line_bytes - 100, 'p') +
                         "\r\n",
                     "s1", web_session_href("s1")}),
    case_name<AnsweredCase>);

// --- requests that get a 404 ----------------------------------------------

struct NotFoundCase {
  const char* name;
  std::string request;
  Leave leave = Leave::after_reading;
};

void PrintTo(const NotFoundCase& c, std::ostream* os) { *os << testing::PrintToString(c.request); }

class CallbackNotFound : public testing::TestWithParam<NotFoundCase> {};

// A 404 does not take the pending state or end the server, so the same state must still complete
// the sign-in afterwards.
TEST_P(CallbackNotFound, AnswersNotFoundAndKeepsWaiting) {
  const NotFoundCase& c = GetParam();
  ServerRun run({.pending = "s1"});
  EXPECT_EQ(loopback::exchange(run.port(), with_port(c.request, run.port()), c.leave), not_found_response);
  EXPECT_EQ(run.takes(), 0);
  EXPECT_FALSE(run.ended());
  expect_callback_still_completes(run, "s1");
}

// The target must be exactly /callback in origin form, unescaped, with a query that carries code=
// and state= as literal keys.
INSTANTIATE_TEST_SUITE_P(
    Target, CallbackNotFound,
    testing::Values(NotFoundCase{"Favicon", "GET /favicon.ico HTTP/1.1\r\n"},
                    NotFoundCase{"TrailingSlash", "GET /callback/?code=a&state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"OtherCase", "GET /Callback?code=a&state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"EscapedPath", "GET /%63allback?code=a&state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"NoQuery", "GET /callback HTTP/1.1\r\n"},
                    NotFoundCase{"EmptyQuery", "GET /callback? HTTP/1.1\r\n"},
                    NotFoundCase{"NoCode", "GET /callback?state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"NoState", "GET /callback?code=a HTTP/1.1\r\n"},
                    NotFoundCase{"BareCodeKey", "GET /callback?code&state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"EscapedKey", "GET /callback?co%64e=a&state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"AbsoluteForm",
                                 "GET http://127.0.0.1:{port}/callback?code=a&state=s1 HTTP/1.1\r\n"}),
    case_name<NotFoundCase>);

// A first line without both a method and a target gets a 404. Only a bare line feed ends a line,
// so a stray CR does not start a new one.
INSTANTIATE_TEST_SUITE_P(
    RequestLine, CallbackNotFound,
    testing::Values(NotFoundCase{"TargetAlone", "/callback?code=a&state=s1\r\n"},
                    NotFoundCase{"MethodAlone", "GET\r\n"},
                    NotFoundCase{"EmptyLine", "\r\n"},
                    NotFoundCase{"NothingThenEndOfStream", "", Leave::half_close_then_read},
                    // Only the first line is judged.
                    NotFoundCase{"CallbackOnTheSecondLine",
                                 "GET /favicon.ico HTTP/1.1\r\nGET /callback?code=a&state=s1 HTTP/1.1\r\n"},
                    NotFoundCase{"SplitAtLineFeedOnly", "GET /favicon.ico\n/callback?code=a&state=s1\r\n"}),
    case_name<NotFoundCase>);

// --- requests closed without an answer -------------------------------------

struct UnansweredCase {
  const char* name;
  std::string request;
  Leave leave = Leave::after_reading;
};

void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << testing::PrintToString(c.request.substr(0, 80)); }

class CallbackUnanswered : public testing::TestWithParam<UnansweredCase> {};

// An undecodable or overlong line is dropped with no bytes sent, and the sign-in stays pending.
TEST_P(CallbackUnanswered, ClosesWithoutAnswerAndKeepsWaiting) {
  const UnansweredCase& c = GetParam();
  ServerRun run({.pending = "s1"});
  EXPECT_EQ(loopback::exchange(run.port(), c.request, c.leave), "");
  EXPECT_EQ(run.takes(), 0);
  EXPECT_FALSE(run.ended());
  expect_callback_still_completes(run, "s1");
}

INSTANTIATE_TEST_SUITE_P(
    Line, CallbackUnanswered,
    testing::Values(
        UnansweredCase{"InvalidByte", "GET /callback?code=a\xFF&state=s1 HTTP/1.1\r\n"},
        UnansweredCase{"Overlong", "GET /callback?code=\xC0\xAF&state=s1 HTTP/1.1\r\n"},
        UnansweredCase{"Surrogate", "GET /callback?code=\xED\xA0\x80&state=s1 HTTP/1.1\r\n"},
        UnansweredCase{"TruncatedAtTheEnd", "GET /callback?code=a&state=s1 \xE2\x82", Leave::half_close_then_read},
        // Far enough past the bound that no receive can reach the line feed first.
        UnansweredCase{"PastTheBound",
                       "GET /callback?code=a&state=s1&pad=" + std::string(3 * max_request_line_bytes, 'p') +
                           "\r\n"}),
    case_name<UnansweredCase>);

// --- clients that misbehave, and the lifetime -------------------------------

TEST(CallbackServer, ClientsThatLeaveEarlyDoNoHarm) {
  // Each of these peers leaves before the server can answer, covering both an empty request and
  // one that would get a 404.
  ServerRun run({.pending = "s1"});
  // Sending to these peers fails; without MSG_NOSIGNAL it would end this process.
  (void)loopback::exchange(run.port(), "", Leave::close_without_reading);
  (void)loopback::exchange(run.port(), "", Leave::reset_without_reading);
  (void)loopback::exchange(run.port(), "GET /favicon.ico HTTP/1.1\r\n", Leave::close_without_reading);
  (void)loopback::exchange(run.port(), "GET /favicon.ico HTTP/1.1\r\n", Leave::reset_without_reading);
  EXPECT_EQ(run.takes(), 0);
  EXPECT_FALSE(run.ended());
  expect_callback_still_completes(run, "s1");
}

// A client that sends nothing, and one that trickles a byte now and then, are
// both dropped unanswered when the time-out has passed since they connected.
// Was: the time-out bounded each receive, so the trickling one held the
// connection, and with it the whole server, for ever.
TEST(CallbackServer, DropsSlowClientsAfterTheReceiveTimeout) {
  // An interval of one hour means the client never sends. One of 500 ms sends a byte every half
  // second, which would keep resetting a per-receive timeout. Each pass starts its own server.
  for (const auto byte_interval : {std::chrono::milliseconds(1h), std::chrono::milliseconds(500ms)}) {
    SCOPED_TRACE(byte_interval == 1h ? "silent" : "trickling");
    ServerRun run({.pending = "s1"});
    loopback::Tricklers client(run.port(), 1, byte_interval);
    ASSERT_TRUE(client.all_connected());
    const auto connected = std::chrono::steady_clock::now();
    client.read_all_until_closed();
    const auto waited = std::chrono::steady_clock::now() - connected;
    // The window allows half a second early and two seconds late, for the scheduler and for the
    // gap between connect and accept.
    EXPECT_GE(waited, receive_timeout - 500ms);
    EXPECT_LE(waited, receive_timeout + 2s);
    EXPECT_FALSE(run.ended());
    expect_callback_still_completes(run, "s1");
  }
}

// Was: one connection at a time, so each silent client cost the callback 5 s
// and a trickling one kept it out for ever.
TEST(CallbackServer, SlowClientsDelayNoCallback) {
  constexpr int silent_count = 500;
  constexpr int trickling_count = 10;
  // Both ends of every connection live in this process.
  if (!loopback::allow_open_descriptors(4 * (silent_count + trickling_count) + 64))
    GTEST_SKIP() << "the descriptor limit is too low for this many connections";
  ServerRun run({.pending = "s1"});
  std::vector<std::unique_ptr<loopback::Client>> silent;
  for (int i = 0; i < silent_count; ++i) {
    silent.push_back(std::make_unique<loopback::Client>(run.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The callback connects after all 510 slow clients, so a server that handled connections in turn
  // would reach it last.
  loopback::Tricklers trickling(run.port(), trickling_count, 200ms);
  ASSERT_TRUE(trickling.all_connected());

  loopback::Client callback(run.port());
  ASSERT_TRUE(callback.connected());
  const auto sent = std::chrono::steady_clock::now();
  callback.send(callback_request("s1"));
  EXPECT_EQ(callback.read_all(), signed_in_page);
  // An answer within a second shows the callback did not wait behind the slow clients.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  ASSERT_TRUE(run.ends_within(prompt_end));
  EXPECT_EQ(run.completions(), std::vector<std::string>{web_session_href("s1")});
}

TEST(CallbackServer, LifetimeEndsAnIdleServer) {
  // No client connects, so only the 300 ms lifetime can end this server.
  ServerRun run({.pending = "s1", .lifetime = 300ms});
  ASSERT_TRUE(run.ends_within(prompt_end));
  // Measured from just before the thread started, so it shows the server did not end early.
  EXPECT_GE(std::chrono::steady_clock::now() - run.started(), 300ms);
  EXPECT_EQ(run.takes(), 0);
  EXPECT_TRUE(run.completions().empty());
  EXPECT_TRUE(loopback::connect_refused(run.port()));
}

// Was: the lifetime was looked at only between connections, so a client that
// kept its request open kept the port open past it.
TEST(CallbackServer, LifetimeEndsTheServerWhateverClientsDo) {
  // One silent client and two trickling ones hold connections open across the whole 1 s lifetime.
  ServerRun run({.pending = "s1", .lifetime = 1s});
  loopback::Client silent(run.port());
  ASSERT_TRUE(silent.connected());
  loopback::Tricklers trickling(run.port(), 2, 100ms);
  ASSERT_TRUE(trickling.all_connected());
  ASSERT_TRUE(run.ends_within(1s + prompt_end));
  EXPECT_GE(std::chrono::steady_clock::now() - run.started(), 1s);
  EXPECT_EQ(run.takes(), 0);
  EXPECT_TRUE(loopback::connect_refused(run.port()));
  // The silent client's connection is closed when the server ends, and it receives no bytes.
  EXPECT_EQ(silent.read_all(), "");
}

// Starting a second sign-in replaces the pending state; the first one's
// callback then spends it without completing, and the second finds nothing.
TEST(CallbackServer, SecondSignInReplacesTheFirstsState) {
  // One shared slot that both servers take from, standing for a single pending state.
  std::mutex slot_mutex;
  std::optional<std::string> slot;
  auto take = [&]() {
    std::lock_guard lock(slot_mutex);
    return std::exchange(slot, std::nullopt);
  };
  auto set_slot = [&](std::string state) {
    std::lock_guard lock(slot_mutex);
    slot = std::move(state);
  };

  set_slot("first");
  ServerRun first({.take = take});
  // This overwrites "first" before any callback arrives, so the value "first" is never taken.
  set_slot("second");
  ServerRun second({.take = take});

  // The first server takes "second", which does not match, answers the page anyway, ends without
  // completing, and leaves the slot empty.
  EXPECT_EQ(loopback::exchange(first.port(), callback_request("first")), signed_in_page);
  ASSERT_TRUE(first.ends_within(prompt_end));
  EXPECT_EQ(first.takes(), 1);
  EXPECT_TRUE(first.completions().empty());
  {
    std::lock_guard lock(slot_mutex);
    EXPECT_EQ(slot, std::nullopt);
  }

  // The slot is already empty, so the second server takes nothing and also ends without
  // completing.
  EXPECT_EQ(loopback::exchange(second.port(), callback_request("second")), signed_in_page);
  ASSERT_TRUE(second.ends_within(prompt_end));
  EXPECT_EQ(second.takes(), 1);
  EXPECT_TRUE(second.completions().empty());
}

}  // namespace
}  // namespace zentrova::oauth
