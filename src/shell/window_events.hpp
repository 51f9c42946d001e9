#pragma once
// The shell's window-event handler: a moved or resized window has its state
// saved once it has been still for 700 ms, a close request saves and only
// hides the window, and a focus gained long enough after the last update
// check starts a new one.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/app.hpp"

namespace zentrova::shell {

inline constexpr std::chrono::milliseconds window_state_save_delay{700};
inline constexpr std::uint32_t window_state_flags = platform::state_all;

// Each moved or resized event adds one; a pending save that finds another
// value leaves the save to the later event.
extern std::atomic<std::uint64_t> window_move_generation;

void handle_window_event(const platform::AppHandle& app, platform::Window& window,
                         const platform::WindowEvent& event);

// Sleeps out the delay on the platform's clock, then saves unless a later
// move or resize has started a save of its own.
platform::Task window_state_save_task(platform::AppHandle app, std::uint64_t generation);

// Main thread: saves every window's state, errors dropped.
void save_window_state_now(const platform::AppHandle& app);

}  // namespace zentrova::shell
