#pragma once
// The program's spine: assembling the application, loading its context and
// handing the main thread to the event loop.

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace zentrova::shell {

inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void entry_point();
[[noreturn]] void run();

// The builder with every registration in its order.
platform::Builder assemble_builder();

// Builds the context on a thread with an 8 MiB stack and waits for it; a
// failure to start the thread or to build the context ends the process.
platform::AppContext load_context(platform::AssetTable assets);

void on_second_launch(const platform::AppHandle& app, std::vector<std::string> args, std::string cwd);
void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event);

}  // namespace zentrova::shell
