#include "fake_backend.hpp"

#include <cstdlib>

#include "context/app_context.hpp"
#include "context/boot_assets.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zentrova::testing {

FakeApp make_fake_app(std::vector<std::string> args) {
  auto backend = std::make_shared<FakeBackend>();
  platform::Builder builder;
  builder.deep_link().opener();
  builder.invoke_handler(shell::dispatch_command);
  shell::manage_app_state(builder, std::make_unique<shell::AppState>());
  auto app = builder.build(context::build_app_context(context::build_asset_table()), backend,
                           platform::LaunchInfo{std::move(args), "/", {}});
  if (!app || !*app) std::abort();
  return {backend, *app};
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace zentrova::testing

// The unit tests link this in place of the native backend.
namespace zentrova::platform {
std::shared_ptr<Backend> make_default_backend() { return std::make_shared<testing::FakeBackend>(); }
}  // namespace zentrova::platform
