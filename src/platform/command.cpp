/*
 * Each page call carries its command, its JSON arguments and one answer channel that its copies
 * share. resolve and reject take the answer function out under the channel's mutex and call it
 * after the lock is released, so only the first answer is delivered. The argument readers find the
 * key first, then check its JSON type and range, and build an error text that names the key and
 * the command. They never answer the call themselves; the caller decides whether to reject it.
 */
#include "platform/command.hpp"

#include <limits>
#include <mutex>
#include <sstream>

namespace zentrova::platform {

// Held through a shared_ptr, so every copy of a CommandCall reaches this same channel and the
// mutex guards the single take of the answer.
struct CommandCall::Channel {
  std::mutex mutex;
  AnswerFn answer;  // emptied by the first answer
};

CommandCall::CommandCall(std::string command, nlohmann::json args, bool raw_payload,
                         std::shared_ptr<App> app, AnswerFn answer)
    : command_(std::move(command)),
      args_(std::move(args)),
      raw_payload_(raw_payload),
      app_(std::move(app)),
      channel_(std::make_shared<Channel>()) {
  channel_->answer = std::move(answer);
}

void CommandCall::resolve(nlohmann::json value) {
  AnswerFn fn;
  {
    std::lock_guard lock(channel_->mutex);
    // The exchange leaves the answer empty, so a later resolve or reject finds nothing and is
    // dropped. The function runs after the lock is released, so an answer that calls answered() on
    // this call does not block on the same non-recursive mutex.
    fn = std::exchange(channel_->answer, nullptr);
  }
  if (fn) fn({true, std::move(value), {}});
}

void CommandCall::reject(std::string error) {
  AnswerFn fn;
  {
    std::lock_guard lock(channel_->mutex);
    fn = std::exchange(channel_->answer, nullptr);
  }
  if (fn) fn({false, nullptr, std::move(error)});
}

bool CommandCall::answered() const {
  std::lock_guard lock(channel_->mutex);
  // This also reports true when the call was constructed with an empty AnswerFn.
  return !channel_->answer;
}

namespace {

// For example, key "path" and command "open" give "invalid args `path` for command `open`: "
// followed by the inner text.
std::string invalid_args(const CommandCall& call, std::string_view key, const std::string& inner) {
  std::ostringstream out;
  out << "invalid args `" << key << "` for command `" << call.command() << "`: " << inner;
  return out.str();
}

// What the JSON value is, as the reader's messages name it.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// The value under the key, or the error for a missing key or bytes payload.
Result<const nlohmann::json*> find_arg(const CommandCall& call, std::string_view key) {
  // A bytes payload has no keys, so every keyed read fails here, before any lookup.
  if (call.raw_payload()) {
    std::ostringstream inner;
    inner << "command " << call.command() << " expected a value for key " << key
          << " but the IPC call used a bytes payload";
    return make_error(ErrorKind::invalid_input, invalid_args(call, key, inner.str()));
  }
  const auto& args = call.args();
  // Arguments that are not an object, such as an array or null, are reported as a missing key.
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (it == args.end()) {
    std::ostringstream inner;
    inner << "command " << call.command() << " missing required key " << key;
    return make_error(ErrorKind::invalid_input, invalid_args(call, key, inner.str()));
  }
  return &*it;
}

}  // namespace

Result<std::string> read_command_arg_text(const CommandCall& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return std::move(found).error();
  const auto& v = **found;
  if (!v.is_string())
    return make_error(ErrorKind::invalid_input,
                      invalid_args(call, key, "invalid type: " + describe(v) + ", expected a string"));
  return v.get<std::string>();
}

Result<std::uint32_t> read_command_arg_u32(const CommandCall& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return std::move(found).error();
  const auto& v = **found;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // nlohmann counts unsigned values as integers too. An unsigned 4294967296 fails both branches
  // and gets "invalid value". A -1 fails the >= 0 check and gets "invalid value: integer `-1`". A
  // string "5" gets "invalid type".
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= max)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  std::string inner = v.is_number_integer() || v.is_number_unsigned()
                          ? "invalid value: " + describe(v) + ", expected u32"
                          : "invalid type: " + describe(v) + ", expected u32";
  return make_error(ErrorKind::invalid_input, invalid_args(call, key, inner));
}

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace zentrova::platform
