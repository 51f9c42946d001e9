// The update transport against a loopback server: answers that drip, crawl,
// grow too large or redirect where they must not are refused in time, and
// the redirect rule on its own.
#include <gtest/gtest.h>

#include "platform/updater/http_client.hpp"
#include "platform/updater/updater.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a body of exactly size bytes, all 'x', so each row controls its length precisely;
// filler(64 << 10) gives 65536 bytes.
std::string filler(std::size_t size) { return std::string(size, 'x'); }

// The request fields are, in order, the address, the Accept header, the User-Agent, the body cap
// and the transfer limits. The redirect test checks that the Accept and User-Agent values given
// here arrive again on the second hop.
HttpRequest request_for(const testing::LoopbackServer& server, std::size_t max_body_bytes, TransferLimits limits) {
  return {server.url("/answer"), "application/json", "ZentrovaUpdater/test", max_body_bytes, limits};
}

// One table row: the answer the loopback server plays, the cap and limits the client is given, and
// a piece of the error text it must produce.
struct Refusal {
  const char* name;
  testing::Route route;
  std::size_t max_body_bytes;
  TransferLimits limits;
  std::string error;  // a part of the message
};

class TransportRefuses : public ::testing::TestWithParam<Refusal> {};

// Times the whole call so that a refusal which only came from the server ending the answer still
// fails the 20 s bound.
TEST_P(TransportRefuses, WithAClearErrorLongBeforeTheServerGivesUp) {
  const auto& p = GetParam();
  testing::LoopbackServer server;
  server.route("/answer", p.route);
  auto began = Clock::now();
  auto r = http_get(request_for(server, p.max_body_bytes, p.limits));
  auto took = Clock::now() - began;
  // The streamed text is only evaluated when the assertion fails, that is when r holds a value, so
  // reading r->status is valid there.
  ASSERT_FALSE(r) << "status " << r->status << ", " << r->body.size() << " bytes";
  // Matched as a substring, because the message can also carry the address and other context.
  EXPECT_NE(r.error().message.find(p.error), std::string::npos) << r.error().message;
  EXPECT_LT(took, 20s);  // the dripping answers would last minutes
}

// Worked rows: 16 bytes every 100 ms is 160 bytes a second, under the 1024 floor over a 1 s
// window. A claimed length one past the package cap is refused although the body is only 4 bytes.
// A body one byte past the cap with no Content-Length must be cut off while it is read. A 307 from
// /answer back to /answer loops until the redirect count passes 10.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportRefuses,
    ::testing::Values(
        // One byte a second: the stall rule never fires, the deadline does.
        Refusal{"description_past_its_deadline",
                {.body = filler(1000), .drip_bytes = 1, .drip_every = 1s},
                max_release_bytes,
                {.deadline = 1500ms},
                "no complete answer within 1.5 s"},
        Refusal{"package_below_the_minimum_rate",
                {.body = filler(64 << 10), .drip_bytes = 16, .drip_every = 100ms},
                max_package_bytes,
                {.min_bytes_per_second = 1024, .rate_window = 1s},
                "the transfer fell below 1024 bytes a second over 1 s"},
        Refusal{"package_announced_over_its_cap",
                {.body = "tiny", .claimed_length = max_package_bytes + 1},
                max_package_bytes,
                {},
                "is larger than 536870912 bytes"},
        Refusal{"description_without_length_over_its_cap",
                {.body = filler(max_release_bytes + 1), .no_length = true},
                max_release_bytes,
                {},
                "is larger than 1048576 bytes"},
        Refusal{"redirect_out_of_http",
                {.status = 302, .location = "file:///etc/passwd"},
                max_release_bytes,
                {},
                "refused the redirect to file:///etc/passwd: not http or https"},
        Refusal{"redirect_loop", {.status = 307, .location = "/answer"}, max_release_bytes, {}, "more than 10 redirects"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 301 points to a relative path with a query, so the client has to resolve it against the
// first address and keep the query.
TEST(Transport, FollowsRedirectsOnHttpWithTheSameHeaders) {
  testing::LoopbackServer server;
  server.route("/answer", {.status = 301, .location = "/moved?x=1"});
  server.route("/moved?x=1", {.status = 200, .body = "here"});
  auto r = http_get(request_for(server, max_release_bytes, {}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "here");
  // Requests are listed in arrival order, so index 1 is the hop after the redirect.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/moved?x=1");
  EXPECT_EQ(seen[1].accept, "application/json");
  EXPECT_EQ(seen[1].user_agent, "ZentrovaUpdater/test");
}

// 4096 bytes every 100 ms is about 40960 bytes a second; 48 KiB (49152 bytes) takes 12 drips,
// about 1.2 s, so the 1 s rate window passes at least once while the rate stays far above 1024.
TEST(Transport, ASlowButSteadyDownloadOutlastsTheRateWindow) {
  testing::LoopbackServer server;
  auto body = filler(48 << 10);
  // About 40 KiB a second for over a second: well above the floor throughout.
  server.route("/answer", {.body = body, .drip_bytes = 4096, .drip_every = 100ms});
  auto r = http_get(request_for(server, max_package_bytes, {.min_bytes_per_second = 1024, .rate_window = 1s}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, body);
}

TEST(Transport, FetchesOnlyHttpAddresses) {
  // No server here: a non-http scheme must be refused before any connection, with the exact
  // message shown.
  auto r = http_get({"file:///etc/passwd", "*/*", "", max_release_bytes, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error sending request for url (file:///etc/passwd): not an http or https address");
}

TEST(Transport, AContentLengthThatIsNotADecimalNumberIsInvalid) {
  // libsoup reads these as numbers ("-5" as almost 2^64 bytes); other text it
  // refuses itself.
  for (std::string length : {"-5", "+5"}) {
    // Each length gets a fresh server, so the two routes never mix.
    testing::LoopbackServer server;
    // length_text puts the raw text into the Content-Length header while the body stays "hello".
    server.route("/answer", {.body = "hello", .length_text = length});
    auto r = http_get(request_for(server, max_release_bytes, {}));
    ASSERT_FALSE(r) << length << ": status " << r->status << ", " << r->body.size() << " bytes";
    EXPECT_EQ(r.error().message,
              "the answer of " + server.url("/answer") + " has an invalid Content-Length: " + length);
  }
}

// One redirect step: the address that answered, its Location value, and the expected resolved
// target or the exact refusal text.
struct Hop {
  const char* from;
  const char* location;
  std::string target;  // empty: refused
  std::string error;
};

// The redirect rule with no network. An uppercase scheme is still refused, with the scheme
// lowercased in the message; scheme-relative and relative paths resolve against from; http may
// move up to https but never back; a broken address is refused with the Location quoted as given.
TEST(RedirectTarget, StaysOnHttpsOnceThere) {
  const Hop hops[] = {
      {"https://a.test/x", "http://a.test/y", "", "refused the redirect to http://a.test/y: it leaves https"},
      {"https://a.test/x", "HTTP://b.test/", "", "refused the redirect to http://b.test/: it leaves https"},
      {"https://a.test/x", "ftp://a.test/y", "", "refused the redirect to ftp://a.test/y: not http or https"},
      {"https://a.test/x", "//b.test/y", "https://b.test/y", ""},
      {"https://a.test/x/y", "../z?q", "https://a.test/z?q", ""},
      {"https://a.test/x", "https://b.test:8443/", "https://b.test:8443/", ""},
      {"http://127.0.0.1:1/x", "https://a.test/", "https://a.test/", ""},
      {"http://127.0.0.1:1/x", "/y", "http://127.0.0.1:1/y", ""},
      {"http://127.0.0.1:1/x", "http://[::1", "", "the redirect to \"http://[::1\" is not a valid address"},
  };
  for (const auto& hop : hops) {
    auto r = redirect_target(hop.from, hop.location);
    // An empty target selects the refusal branch, where the message must match exactly.
    if (hop.target.empty()) {
      ASSERT_FALSE(r) << hop.location;
      EXPECT_EQ(r.error().message, hop.error);
    } else {
      ASSERT_TRUE(r) << hop.location << ": " << r.error().message;
      EXPECT_EQ(*r, hop.target);
    }
  }
}

}  // namespace
}  // namespace zentrova::platform::updater
