#include "platform/invoke_key.hpp"

#include <sys/random.h>

#include <cerrno>

namespace zentrova::platform {
namespace {

constexpr std::string_view z85_alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Page side of the bridge. Everything it relies on is taken before any page
// script runs, and the key never passes through anything a page can replace:
// only the page's own values are serialised (where its toJSON and getters
// may run), and the key is joined to them as plain text afterwards. No flag
// of the message speaks for the frame: in a subframe the script ends at once,
// so the key alone shows the top frame.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler || window !== window.top) return;
  var post = handler.postMessage.bind(handler);
  var apply = Reflect.apply, then = Promise.prototype.then, NativePromise = Promise;
  var stringify = JSON.stringify, parse = JSON.parse, text = String;
  var isView = ArrayBuffer.isView, Buffer = ArrayBuffer;
  var key = '@KEY@';
  function reason(e) { return (e && e.message !== undefined) ? e.message : text(e); }
  function invoke(command, args) {
    return new NativePromise(function (resolve, reject) {
      var message;
      try {
        var raw = args instanceof Buffer || isView(args);
        var name = stringify(text(command));
        var payload = raw || args === undefined ? '{}' : stringify(args);
        message = '{"key":"' + key + '","command":' + name + ',"raw":' + (raw ? 'true' : 'false') +
                  (typeof payload === 'string' ? ',"args":' + payload : '') + '}';
      } catch (e) {
        reject(text(e));
        return;
      }
      apply(then, post(message), [function (answer) { resolve(parse(answer)); },
                                  function (e) { reject(reason(e)); }]);
    });
  }
  function quietly(promise) { apply(then, promise, [null, function () {}]); }
  Object.defineProperty(window, 'zentrovaDesktop', {
    value: Object.freeze({invoke: invoke}), writable: false, configurable: false, enumerable: false
  });
  window.alert = function (message) { quietly(invoke('plugin:dialog|message', {message: text(message)})); };
  window.confirm = function (message) { return invoke('plugin:dialog|confirm', {message: text(message)}); };
  window.print = function () { quietly(invoke('plugin:webview|print', {})); };
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char block[5];
    for (int k = 4; k >= 0; --k) {
      block[k] = z85_alphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

Result<std::string> make_invoke_key() {
  std::array<std::uint8_t, invoke_key_bytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error(ErrorKind::platform, "the system's random source failed");
    got += static_cast<std::size_t>(n);
  }
  return z85_encode(bytes);
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string bridge_script(std::string_view key) {
  std::string script(script_template);
  replace_all(script, "@HANDLER@", bridge_handler_name);
  // The Z85 alphabet has no quote or backslash, so the key sits in a JS
  // string as it is.
  replace_all(script, "@KEY@", key);
  return script;
}

}  // namespace zentrova::platform
