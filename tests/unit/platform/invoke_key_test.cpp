/*
 * Tests the invoke key helpers and the bridge script that carries the key into a page. The later
 * tests run that script in a bare JavaScriptCore context, where page_stubs stand in for the top
 * frame and its native message handler. Each hostile case then replaces built-ins the script might
 * call, and the test checks that no replacement saw the key while the invoke call still posted one
 * message and settled once. The HostilePage fixture creates a fresh context per case; run reports
 * script exceptions as failures, and text_of reads a value back as a string.
 */
#include "platform/invoke_key.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace zentrova::platform {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  // Z85 turns each 4 bytes into 5 characters, so 8 bytes give 10.
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  // The lowest and highest possible 4-byte groups.
  const std::uint8_t edges[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(edges), "00000%nSc0");
}

// Sixteen keys in a row must all differ. Twenty characters are four Z85 groups, so each key stands
// for 16 bytes.
TEST(InvokeKey, IsTwentyZ85CharactersAndNewEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    auto made = make_invoke_key();
    ASSERT_TRUE(made) << made.error().message;
    const auto& key = *made;
    EXPECT_EQ(key.size(), 20u);
    // No quote or backslash: the key sits in the page script's string as is.
    EXPECT_EQ(key.find_first_of("'\"\\\n"), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 16u);
}

TEST(KeysEqual, ComparesWholeTexts) {
  // A difference in length counts as unequal, including an empty text against a non-empty one.
  EXPECT_TRUE(keys_equal("abcde", "abcde"));
  EXPECT_FALSE(keys_equal("abcde", "abcdf"));
  EXPECT_FALSE(keys_equal("abcde", "abcd"));
  EXPECT_FALSE(keys_equal("", "a"));
}

TEST(BridgeScript, HoldsTheKeyOnceAndNamesTheHandler) {
  auto script = bridge_script("0123456789abcdefghij");
  // The key must appear in single quotes. at is the opening quote, so the key spans at+1 to at+20,
  // and the search from at+21 looks only past it for a second copy.
  auto at = script.find("'0123456789abcdefghij'");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find("0123456789abcdefghij", at + 21), std::string::npos);
  EXPECT_NE(script.find("handlers.zentrova;"), std::string::npos);
  EXPECT_NE(script.find("zentrovaDesktop"), std::string::npos);
}

// --- the page script in JavaScriptCore, against hostile page code ----------

struct GObjectUnref {
  // Deleters that let unique_ptr release GObject references and the g_free-owned strings
  // JavaScriptCore returns.
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
template <class T>
using JscPtr = std::unique_ptr<T, GObjectUnref>;

// Twenty characters, the length of a real key.
constexpr std::string_view test_key = "0123456789abcdefghij";

// The top frame of a page: its message handler is the native side, which
// keeps every message and answers "null". `see` is what page code records;
// nothing in the stubs goes through what the page may replace.
constexpr std::string_view page_stubs = R"JS(
var window = globalThis;
window.top = window;
var posted = [], seen = [], settled = [];
var resolved = Promise.resolve.bind(Promise);
window.webkit = {messageHandlers: {zentrova: {postMessage: function (m) {
  posted[posted.length] = m;
  return resolved('null');
}}}};
var keysOf = Object.keys, sourceOf = Function.prototype.toString, applyOriginal = Reflect.apply;
function see(v, depth) {
  if (depth === undefined) depth = 3;
  if (typeof v === 'string') { seen[seen.length] = v; return; }
  if (typeof v === 'function') seen[seen.length] = applyOriginal(sourceOf, v, []);
  if (!v || (typeof v !== 'object' && typeof v !== 'function') || depth <= 0) return;
  var ks = keysOf(v);
  for (var i = 0; i < ks.length; i++) { seen[seen.length] = ks[i]; see(v[ks[i]], depth - 1); }
}
function seeAll(self, args) { see(self); for (var i = 0; i < args.length; i++) see(args[i]); }
function sawKey(key) {
  for (var i = 0; i < seen.length; i++) if (seen[i].indexOf(key) >= 0) return true;
  return false;
}
)JS";

struct HostileCase {
  const char* name;
  const char* page;  // runs after the bridge script, before the call
  bool runs;         // the replacement is reached by the call
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostilePage : public ::testing::TestWithParam<HostileCase> {
 protected:
  // Every test gets its own context, so replaced built-ins never carry over between cases.
  HostilePage() : context_(jsc_context_new()) {}

  void run(std::string_view code) {
    // The result is held only so that its reference is dropped.
    JscPtr<JSCValue> result(jsc_context_evaluate(context_.get(), code.data(), static_cast<gssize>(code.size())));
    // Clearing the exception stops a later evaluation from reporting the same one again.
    if (JSCException* exception = jsc_context_get_exception(context_.get())) {
      std::unique_ptr<char, GFree> report(jsc_exception_report(exception));
      ADD_FAILURE() << "script threw: " << report.get();
      jsc_context_clear_exception(context_.get());
    }
  }
  // Evaluates the expression and returns it as text; the boolean false, for instance, comes back
  // as "false".
  std::string text_of(const std::string& expression) {
    JscPtr<JSCValue> value(jsc_context_evaluate(context_.get(), expression.c_str(), -1));
    std::unique_ptr<char, GFree> text(jsc_value_to_string(value.get()));
    return text.get();
  }

  JscPtr<JSCContext> context_;
};

// Evaluating runs the microtasks too: every answer has come back on return.
TEST_P(HostilePage, NeverSeesTheKeyAndItsCallIsAnsweredOnce) {
  // Order matters: the stubs must exist before the bridge script runs, and the bridge script runs
  // before the hostile page so it can take what it needs before anything is replaced.
  run(page_stubs);
  run(bridge_script(test_key));
  run(GetParam().page);
  run("window.zentrovaDesktop.invoke('set_badge', {count: 2}).then("
      "function (v) { settled[settled.length] = 'answer ' + v; },"
      "function (e) { settled[settled.length] = 'error ' + e; });");
  // sawKey scans every string the replacements recorded, including function sources.
  EXPECT_EQ(text_of("sawKey('" + std::string(test_key) + "')"), "false");
  // Exactly one settlement, carrying the stub's null answer.
  EXPECT_EQ(text_of("settled.length + ': ' + settled[0]"), "1: answer null");
  // For rows marked runs, an empty record would mean the case tested nothing.
  if (GetParam().runs) {
    EXPECT_NE(text_of("seen.length"), "0") << "the replacement never ran";
  }
  ASSERT_EQ(text_of("posted.length"), "1");
  // The posted message is JSON text; once parsed, it must hold exactly the key, command, raw flag
  // and arguments.
  auto message = nlohmann::json::parse(text_of("posted[0]"));
  EXPECT_EQ(message, (nlohmann::json{{"key", test_key}, {"command", "set_badge"}, {"raw", false},
                                     {"args", {{"count", 2}}}}));
}

// Each row replaces a built-in that the bridge script could reach between invoke and postMessage.
// runs is true only where the call is expected to pass through the replacement.
INSTANTIATE_TEST_SUITE_P(
    Table, HostilePage,
    ::testing::Values(
        // The leak that was: the whole message went through JSON.stringify.
        HostileCase{"object_to_json",
                    "Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, writable: true,"
                    "  value: function () { see(this); return this; }});",
                    true},
        HostileCase{"json_stringify",
                    "var s = JSON.stringify;"
                    "JSON.stringify = function () { seeAll(this, arguments); var o = applyOriginal(s, JSON, arguments);"
                    "  see(o); return o; };",
                    false},
        HostileCase{"function_bind_call_apply",
                    "var F = Function.prototype, b = F.bind, c = F.call, a = F.apply;"
                    "F.bind = function () { seeAll(this, arguments); return applyOriginal(b, this, arguments); };"
                    "F.call = function () { seeAll(this, arguments); return applyOriginal(c, this, arguments); };"
                    "F.apply = function () { seeAll(this, arguments); return applyOriginal(a, this, arguments); };",
                    false},
        HostileCase{"promise_then",
                    "var t = Promise.prototype.then;"
                    "Promise.prototype.then = function () { seeAll(this, arguments); return applyOriginal(t, this, arguments); };",
                    true},
        HostileCase{"reflect_apply",
                    "Reflect.apply = function () { seeAll(this, arguments); return applyOriginal(applyOriginal, Reflect, arguments); };",
                    false},
        HostileCase{"string_and_promise_constructors",
                    "var S = String, P = Promise;"
                    "window.String = function (v) { see(v); return S(v); };"
                    "window.Promise = function (f) { see(f); return new P(f); };",
                    false},
        HostileCase{"to_json_of_strings_and_arrays",
                    "String.prototype.toJSON = function () { see(String(this)); return String(this); };"
                    "Array.prototype.toJSON = function () { see(this); return this; };",
                    false},
        HostileCase{"key_accessors",
                    "Object.defineProperty(Object.prototype, 'key', {configurable: true,"
                    "  get: function () { see('get key'); }, set: function (v) { see(v); }});",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeScript, DoesNothingInASubframe) {
  JscPtr<JSCContext> context(jsc_context_new());
  std::string page(page_stubs);
  // Replacing window.top makes the page look like a subframe to the bridge script, which must then
  // define no zentrovaDesktop.
  page += "window.top = {};";
  page += bridge_script(test_key);
  // The result is kept only so that it is released.
  JscPtr<JSCValue> result(jsc_context_evaluate(context.get(), page.data(), static_cast<gssize>(page.size())));
  JscPtr<JSCValue> bridge(jsc_context_evaluate(context.get(), "typeof window.zentrovaDesktop", -1));
  std::unique_ptr<char, GFree> text(jsc_value_to_string(bridge.get()));
  EXPECT_STREQ(text.get(), "undefined");
}

}  // namespace
}  // namespace zentrova::platform
