#pragma once
// Installs a verified update package (a gzip tar holding one bundle folder)
// over the running bundle without ever leaving the bundle path empty: the
// package is unpacked and checked beside the bundle, the old bundle moves
// aside, the new one moves in, and the old one comes back if that fails.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::platform::updater {

inline constexpr std::string_view privileged_move_failed_text = "Failed to move the new app into place";

// A rename; returns 0 or an errno value. Replaceable so tests can make the
// swap fail half-way.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Runs a program with an argument vector and waits; returns its exit status
// (-1 when it could not start). Replaceable so tests need no polkit.
using RunFn = std::function<int(const std::vector<std::string>& argv)>;

struct InstallOptions {
  RenameFn rename;      // default: rename(2)
  RunFn run_elevated;   // default: posix_spawn of argv (argv[0] is pkexec)
};

// Unpacks the archive into `destination` (which must not exist yet), the
// first path component of each entry dropped. Refuses absolute entries,
// entries with "..", links that point outside, special files and an archive
// without exactly one top folder.
Result<void> unpack_package(std::string_view archive, const std::filesystem::path& destination);

Result<void> install_package(std::string_view archive, const std::filesystem::path& bundle,
                             const InstallOptions& options = {});

// The argument vector of the privileged swap: pkexec running /bin/sh on a
// fixed script with the three paths as positional arguments.
std::vector<std::string> privileged_swap_argv(const std::filesystem::path& bundle,
                                              const std::filesystem::path& unpacked,
                                              const std::filesystem::path& aside);

}  // namespace zentrova::platform::updater
