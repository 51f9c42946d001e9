#pragma once
// Command calls of the web content, as the program's command handler sees
// them, and the framework's reading of their arguments.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zentrova::platform {

class App;

// Answers a page's call: a JSON value, or an error text.
struct CommandAnswer {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // otherwise
};
using AnswerFn = std::function<void(CommandAnswer)>;

// One call. Copies share the answer channel, which answers once: later
// answers are dropped.
class CommandCall {
 public:
  CommandCall(std::string command, nlohmann::json args, bool raw_payload, std::shared_ptr<App> app,
              AnswerFn answer);

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  bool raw_payload() const { return raw_payload_; }
  const std::shared_ptr<App>& app() const { return app_; }

  void resolve(nlohmann::json value);
  void reject(std::string error);
  bool answered() const;

 private:
  struct Channel;
  std::string command_;
  nlohmann::json args_;
  bool raw_payload_ = false;
  std::shared_ptr<App> app_;
  std::shared_ptr<Channel> channel_;
};

// True when the handler took the call (it has answered it, or the process is
// restarting); false leaves it to the framework's command-not-found error.
using CommandHandler = std::function<bool(CommandCall&)>;

// One keyed argument. A failure is the framework's invalid-argument error,
// naming the key and the command; the call is not answered here.
Result<std::string> read_command_arg_text(const CommandCall& call, std::string_view key);
Result<std::uint32_t> read_command_arg_u32(const CommandCall& call, std::string_view key);

std::string command_not_found(std::string_view command);

}  // namespace zentrova::platform
