#include <span>

#include "context/app_context.hpp"
#include "platform/updater/privileged_install.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  // The install mode runs as root through pkexec, with no display and no
  // session: it must end before any toolkit or single-instance work starts.
  std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (zentrova::platform::updater::is_install_mode(args)) {
    auto context = zentrova::context::build_app_context({});
    return zentrova::platform::updater::run_install_mode(args, context.config.plugins["updater"],
                                                         context.package.version);
  }
  zentrova::shell::entry_point();
}
