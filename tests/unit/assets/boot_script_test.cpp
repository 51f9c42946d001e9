// The boot page's inline script, run in JavaScriptCore against small stubs of
// the DOM, fetch and timers that record what the script does.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "context/boot_assets.hpp"
#include "platform/asset_protocol.hpp"
#include "test_support.hpp"

namespace zentrova::context {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

const std::string domain = ZENTROVA_TEST_SERVICE_DOMAIN;
const std::string origin = ZENTROVA_TEST_SERVICE_ORIGIN;
const std::string probe_path = "/api/v1/auth-providers";

// Stands in for what a browser gives the page. Elements start as the markup
// has them (checked by BootPage.MarkupStartsOnTheLoadingScreen).
constexpr std::string_view stubs = R"JS(
var log = { fetches: [], timers: [], controllers: [], replaced: [], online: [] };

function makeElement(hidden, classes) {
  const names = new Set(classes);
  const listeners = {};
  return {
    hidden,
    listeners,
    classList: {
      add: (name) => { names.add(name); },
      remove: (name) => { names.delete(name); },
      contains: (name) => names.has(name),
      toggle: (name, force) => {
        const on = force === undefined ? !names.has(name) : Boolean(force);
        if (on) names.add(name); else names.delete(name);
        return on;
      },
    },
    addEventListener: (type, listener) => { (listeners[type] = listeners[type] || []).push(listener); },
  };
}
var elements = {
  loading: makeElement(false, []),
  offline: makeElement(true, []),
  tick: makeElement(false, ["spin"]),
  retry: makeElement(false, []),
};
var document = { getElementById: (id) => elements[id] || null };
var location = { search: SEARCH, replace: (url) => { log.replaced.push(String(url)); } };
var window = globalThis;
function addEventListener(type, listener) { if (type === "online") log.online.push(listener); }

function setTimeout(callback, ms) { log.timers.push({ callback, ms, cleared: false }); return log.timers.length; }
function clearTimeout(id) { if (log.timers[id - 1]) log.timers[id - 1].cleared = true; }

class AbortController {
  constructor() { this.signal = { aborted: false, onabort: null }; log.controllers.push(this); }
  abort() {
    if (this.signal.aborted) return;
    this.signal.aborted = true;
    if (this.signal.onabort) this.signal.onabort();
  }
}

const decodeForm = (text) => decodeURIComponent(text.replace(/\+/g, " "));
class URLSearchParams {
  constructor(query) {
    this.pairs = String(query).replace(/^\?/, "").split("&").filter((p) => p !== "").map((p) => {
      const at = p.indexOf("=");
      return at < 0 ? [decodeForm(p), ""] : [decodeForm(p.slice(0, at)), decodeForm(p.slice(at + 1))];
    });
  }
  get(name) { const pair = this.pairs.find(([key]) => key === name); return pair ? pair[1] : null; }
}

// Enough of URL for an absolute path against an absolute base.
class URL {
  constructor(input, base) {
    const origin = /^[a-z][a-z0-9+.-]*:\/\/[^\/?#]*/i.exec(String(base));
    if (!String(input).startsWith("/") || !origin) throw new TypeError("URL stub: unsupported " + input);
    this.href = origin[0] + input;
  }
  toString() { return this.href; }
}

function fetch(input, init) {
  return new Promise((resolve, reject) => {
    if (init && init.signal) init.signal.onabort = () => reject(new Error("AbortError"));
    log.fetches.push({ input, init, resolve, reject });
  });
}

// What a test does to the page.
function answer(i) { log.fetches[i].resolve({ type: "opaque", status: 0, ok: false }); }
function fail(i) { log.fetches[i].reject(new TypeError("Load failed")); }
function elapse(i) { const timer = log.timers[i]; if (!timer.cleared) timer.callback(); }
function click() { (elements.retry.listeners.click || []).forEach((l) => l({ type: "click" })); }
function online() { log.online.forEach((l) => l({ type: "online" })); }

function state() {
  return JSON.stringify({
    fetches: log.fetches.map((f) => ({
      url: String(f.input),
      isURL: f.input instanceof URL,
      options: Object.keys(f.init || {}).sort(),
      mode: f.init && f.init.mode,
      cache: f.init && f.init.cache,
      controller: log.controllers.findIndex((c) => f.init && c.signal === f.init.signal),
    })),
    timers: log.timers.map((t) => ({ ms: t.ms, cleared: t.cleared })),
    aborted: log.controllers.map((c) => c.signal.aborted),
    replaced: log.replaced,
    loadingHidden: elements.loading.hidden,
    offlineHidden: elements.offline.hidden,
    spin: elements.tick.classList.contains("spin"),
  });
}
)JS";

std::string page_script() {
  static const std::string script = [] {
    auto served = platform::serve_asset(build_asset_table(), test::app_policy, "/");
    if (!served) return std::string();
    return test::between(served->body, "<script>", "</script>").value_or("");
  }();
  return script;
}

// One page load: a fresh context with the stubs, then the page's script.
class BootScript {
 public:
  explicit BootScript(const std::optional<std::string>& target) : context_(jsc_context_new()) {
    const std::string search = target ? "?target=" + test::form_encode(*target) : "";
    std::string prelude(stubs);
    prelude.replace(prelude.find("SEARCH"), 6, nlohmann::json(search).dump());
    run(prelude);
    run(page_script());
  }

  // Evaluating also runs the microtasks, so promise reactions have run on return.
  void run(std::string_view code) {
    GObjectPtr<JSCValue> result(jsc_context_evaluate(context_.get(), code.data(), static_cast<gssize>(code.size())));
    if (JSCException* exception = jsc_context_get_exception(context_.get())) {
      std::unique_ptr<char, GFree> report(jsc_exception_report(exception));
      ADD_FAILURE() << "script threw: " << report.get();
      jsc_context_clear_exception(context_.get());
    }
  }

  // Each statement is its own task, as events are in a browser: promise
  // reactions of one step run before the next step starts.
  void steps(std::string_view statements) {
    while (!statements.empty()) {
      const std::size_t end = std::min(statements.find(';'), statements.size());
      if (statements.substr(0, end).find_first_not_of(' ') != std::string_view::npos) run(statements.substr(0, end));
      statements.remove_prefix(std::min(end + 1, statements.size()));
    }
  }

  nlohmann::json state() {
    GObjectPtr<JSCValue> value(jsc_context_evaluate(context_.get(), "state()", -1));
    std::unique_ptr<char, GFree> text(jsc_value_to_string(value.get()));
    return nlohmann::json::parse(text.get());
  }

 private:
  GObjectPtr<JSCContext> context_;
};

TEST(BootScriptHarness, PageHasAScript) { ASSERT_FALSE(page_script().empty()); }

// --- which targets the page opens ------------------------------------------

struct TargetCase {
  std::string name;
  std::optional<std::string> target;  // nothing: no "target" in the query
  std::optional<std::string> probe;   // nothing: refused
  std::string opens = {};             // defaults to the target
};
// Names the row in test output instead of dumping its bytes.
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<TargetCase> target_cases() {
  const std::string service_probe = "https://" + domain + probe_path;
  std::vector<TargetCase> cases = {
      {"missing_target_opens_the_app", std::nullopt, origin + probe_path, origin + "/app"},
      {"empty_target_opens_the_app", "", origin + probe_path, origin + "/app"},
      {"service_app", "https://" + domain + "/app", service_probe},
      {"service_root", "https://" + domain + "/", service_probe},
      {"service_path_and_query_not_probed", "https://" + domain + "/app/p?q=a+b&r=%2F#f", service_probe},
      {"subdomain", "https://eu.app." + domain + "/app", "https://eu.app." + domain + probe_path},
      {"subdomain_digits_and_hyphens", "https://a-1.b2." + domain + "/x", "https://a-1.b2." + domain + probe_path},
      {"localhost_with_port", "http://localhost:4310/app", "http://localhost:4310" + probe_path},
      {"loopback_with_port", "http://127.0.0.1:9/x", "http://127.0.0.1:9" + probe_path},

      {"explicit_port_443", "https://" + domain + ":443/app", std::nullopt},
      {"user_part", "https://user@" + domain + "/app", std::nullopt},
      {"user_and_password", "https://u:p@" + domain + "/", std::nullopt},
      {"other_host", "https://example.org/app", std::nullopt},
      {"domain_inside_a_label", "https://evil" + domain + "/", std::nullopt},
      {"domain_then_more_labels", "https://" + domain + ".evil.org/", std::nullopt},
      {"domain_in_path_of_other_host", "https://evil.org/" + domain + "/", std::nullopt},
      {"capital_host", "https://" + upper(domain) + "/app", std::nullopt},
      {"capital_subdomain", "https://App." + domain + "/app", std::nullopt},
      {"capital_scheme", "HTTPS://" + domain + "/app", std::nullopt},
      {"no_slash_after_host", "https://" + domain, std::nullopt},
      {"query_right_after_host", "https://" + domain + "?x=/", std::nullopt},
      {"empty_label", "https://a.." + domain + "/", std::nullopt},
      {"underscore_label", "https://a_b." + domain + "/", std::nullopt},
      {"http_on_the_service", "http://" + domain + "/app", std::nullopt},
      {"leading_space", " https://" + domain + "/app", std::nullopt},
      {"localhost_without_port", "http://localhost/app", std::nullopt},
      {"localhost_empty_port", "http://localhost:/app", std::nullopt},
      {"https_localhost", "https://localhost:4310/", std::nullopt},
      {"localhost_prefix_of_host", "http://localhost.evil.org:80/", std::nullopt},
      {"other_loopback_address", "http://127.0.0.2:80/", std::nullopt},
      {"port_then_user_part", "http://localhost:4310@evil.org/", std::nullopt},
      {"javascript_url", "javascript:alert(1)//https://" + domain + "/", std::nullopt},
      {"relative", "/app", std::nullopt},
  };
  // An unescaped "." in the pattern would take any character there.
  if (const std::size_t dot = domain.find('.'); dot != std::string::npos) {
    std::string lookalike = domain;
    lookalike[dot] = 'x';
    cases.push_back({"dot_of_the_domain_is_literal", "https://" + lookalike + "/", std::nullopt});
  }
  return cases;
}

class Target : public testing::TestWithParam<TargetCase> {};

TEST_P(Target, IsProbedAndOpenedOnlyWhenAccepted) {
  const auto& c = GetParam();
  BootScript page(c.target);
  auto state = page.state();

  if (!c.probe) {
    // Refused: the loading screen stays for good, and nothing starts an attempt.
    page.steps("online(); click();");
    state = page.state();
    EXPECT_TRUE(state["fetches"].empty()) << state;
    EXPECT_TRUE(state["timers"].empty()) << state;
    EXPECT_FALSE(state["loadingHidden"]);
    EXPECT_TRUE(state["offlineHidden"]);
    EXPECT_TRUE(state["spin"]);
    return;
  }

  ASSERT_EQ(state["fetches"].size(), 1u) << state;
  const auto& fetch = state["fetches"][0];
  EXPECT_EQ(fetch["url"], *c.probe);
  EXPECT_EQ(fetch["mode"], "no-cors");
  EXPECT_EQ(fetch["cache"], "no-store");
  // Everything else keeps its default, so it is a plain GET.
  EXPECT_EQ(fetch["options"], nlohmann::json::array({"cache", "mode", "signal"}));
  EXPECT_EQ(fetch["controller"], 0);
  ASSERT_EQ(state["timers"].size(), 1u) << state;
  EXPECT_EQ(state["timers"][0]["ms"], 8000);
  EXPECT_FALSE(state["loadingHidden"]);
  EXPECT_TRUE(state["offlineHidden"]);
  EXPECT_TRUE(state["spin"]);
  EXPECT_TRUE(state["replaced"].empty());

  page.steps("answer(0);");
  state = page.state();
  EXPECT_EQ(state["replaced"], nlohmann::json::array({c.opens.empty() ? *c.target : c.opens}));
}

INSTANTIATE_TEST_SUITE_P(Targets, Target, testing::ValuesIn(target_cases()),
                         [](const auto& info) { return info.param.name; });

// --- attempts over time --------------------------------------------------------

struct Screen {
  bool loading_hidden;
  bool offline_hidden;
  bool spin;
};
constexpr Screen loading_screen{false, true, true};
constexpr Screen offline_screen{true, false, false};

struct FlowCase {
  std::string name;
  std::string steps;  // calls of the stub helpers, one task each
  std::size_t fetches;
  std::vector<bool> aborted;
  std::vector<std::optional<bool>> cleared;  // per timer; nothing: not checked
  bool opened;
  Screen screen;
};
void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class Flow : public testing::TestWithParam<FlowCase> {};

TEST_P(Flow, EndsInTheExpectedState) {
  const auto& c = GetParam();
  const std::string target = "https://" + domain + "/app";
  BootScript page(target);
  page.steps(c.steps);
  const auto state = page.state();

  ASSERT_EQ(state["fetches"].size(), c.fetches) << state;
  for (std::size_t i = 0; i < c.fetches; ++i) {
    EXPECT_EQ(state["fetches"][i]["url"], "https://" + domain + probe_path);
    EXPECT_EQ(state["fetches"][i]["controller"], i) << "each attempt has its own controller";
  }
  ASSERT_EQ(state["aborted"].size(), c.aborted.size()) << state;
  for (std::size_t i = 0; i < c.aborted.size(); ++i) EXPECT_EQ(state["aborted"][i], c.aborted[i]) << i;
  ASSERT_EQ(state["timers"].size(), c.cleared.size()) << state;
  for (std::size_t i = 0; i < c.cleared.size(); ++i) {
    if (c.cleared[i]) {
      EXPECT_EQ(state["timers"][i]["cleared"], *c.cleared[i]) << "timer " << i;
    }
  }
  EXPECT_EQ(state["replaced"], c.opened ? nlohmann::json::array({target}) : nlohmann::json::array());
  EXPECT_EQ(state["loadingHidden"], c.screen.loading_hidden) << state;
  EXPECT_EQ(state["offlineHidden"], c.screen.offline_hidden) << state;
  EXPECT_EQ(state["spin"], c.screen.spin) << state;
}

const std::vector<std::optional<bool>> one_timer_unchecked = {std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Attempts, Flow,
    testing::Values(
        FlowCase{"waiting", "", 1, {false}, {false}, false, loading_screen},
        // The answer is opaque; any answer means the service is reachable.
        FlowCase{"answer_opens_target", "answer(0);", 1, {false}, {true}, true, loading_screen},
        FlowCase{"failure_shows_offline", "fail(0);", 1, {false}, one_timer_unchecked, false, offline_screen},
        FlowCase{"no_answer_in_time_shows_offline", "elapse(0);", 1, {true}, one_timer_unchecked, false,
                 offline_screen},
        FlowCase{"retry_probes_again", "fail(0); click();", 2, {false, false}, {std::nullopt, false}, false,
                 loading_screen},
        FlowCase{"retry_then_answer_opens_target", "fail(0); click(); answer(1);", 2, {false, false},
                 {std::nullopt, true}, true, loading_screen},
        FlowCase{"online_probes_again", "elapse(0); online();", 2, {true, false}, {std::nullopt, false}, false,
                 loading_screen},
        FlowCase{"failed_retry_shows_offline_again", "fail(0); click(); fail(1);", 2, {false, false},
                 {std::nullopt, std::nullopt}, false, offline_screen},
        // Overlapping attempts: the first timer aborts only the first probe.
        FlowCase{"overlap_timer_aborts_own_probe", "online(); elapse(0);", 2, {true, false}, {std::nullopt, false},
                 false, offline_screen},
        FlowCase{"overlap_later_answer_opens_target", "online(); elapse(0); answer(1);", 2, {true, false},
                 {std::nullopt, true}, true, offline_screen},
        FlowCase{"overlap_failure_shows_offline_while_other_runs", "click(); fail(1);", 2, {false, false},
                 {false, std::nullopt}, false, offline_screen},
        FlowCase{"overlap_first_answer_clears_its_own_timer", "click(); answer(0);", 2, {false, false},
                 {true, false}, true, loading_screen}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentrova::context
