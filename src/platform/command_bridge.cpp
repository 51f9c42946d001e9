// The framework side of the command bridge: every message of a page is
// checked here, at the time of the call, before the program sees it.

#include <cstdio>
#include <exception>

#include "platform/app.hpp"

namespace zentrova::platform {
namespace {

constexpr std::string_view invalid_key_error = "the call does not carry this window's invoke key";

struct ParsedMessage {
  std::string key;
  std::string command;
  bool raw = false;
  nlohmann::json args;
};

// Texts that are not well-formed (lone surrogates included) stop here and
// never reach a command.
Result<ParsedMessage> parse_message(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return make_error(ErrorKind::invalid_input, std::string("the call could not be read: ") + e.what());
  }
  if (!j.is_object()) return make_error(ErrorKind::invalid_input, "the call could not be read: not a JSON object");
  ParsedMessage m;
  auto text_of = [&](const char* name) -> std::string {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  m.key = text_of("key");
  m.command = text_of("command");
  m.raw = flag("raw");
  if (auto it = j.find("args"); it != j.end()) m.args = std::move(*it);
  return m;
}

// Only the top frame's script holds the key, so a call that brings it comes
// from the top frame; nothing the message says about its frame counts.
CallOrigin origin_of(const std::string& window_label, const std::string& page_address) {
  CallOrigin origin{window_label, window_label, true, std::nullopt};
  auto page = url::parse(page_address);
  // A page whose address cannot be read is no one's content: it gets
  // neither grant.
  if (!page) origin.remote_page = url::parse("about:blank").value();
  else if (page->scheme() != asset_scheme) origin.remote_page = std::move(*page);
  return origin;
}

}  // namespace

void App::attach_bridge(WindowSettings& settings) {
  // A window that may call nothing gets no script and no handler.
  settings.bridge_pages = bridge_page_patterns(context_.access, settings.label, asset_scheme);
  if (settings.bridge_pages.empty()) return;
  settings.bridge_script = bridge_script(invoke_key_);
  std::weak_ptr<App> weak = weak_from_this();
  settings.on_bridge_message = [weak, label = settings.label](BridgeMessage message) {
    if (auto app = weak.lock()) app->handle_bridge_message(label, std::move(message));
    else message.reply(false, "the application has ended");
  };
}

void App::handle_bridge_message(const std::string& window_label, BridgeMessage message) {
  auto reply = std::move(message.reply);
  auto parsed = parse_message(message.text);
  if (!parsed) return reply(false, parsed.error().message);
  auto& m = *parsed;
  if (m.key.empty() || !keys_equal(m.key, invoke_key_)) return reply(false, std::string(invalid_key_error));
  if (!is_admitted(context_.access, m.command, origin_of(window_label, message.page_address)))
    return reply(false, acl_refusal(m.command));

  CommandCall call(m.command, std::move(m.args), m.raw, shared_from_this(), [reply](CommandAnswer a) {
    if (a.ok) reply(true, a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    else reply(false, a.error);
  });
  try {
    if (!command_handler_ || !command_handler_(call)) call.reject(command_not_found(m.command));
  } catch (const std::exception& e) {
    call.reject(std::string("command ") + m.command + " failed: " + e.what());
  } catch (...) {
    call.reject(std::string("command ") + m.command + " failed");
  }
}

}  // namespace zentrova::platform
