#pragma once
// Both sides of an update that needs an administrator. The user side runs
// the installed bundle's own executable through pkexec in the install mode,
// handing it the package and signature files and the offered version. The
// root side trusts none of that: it reads the package once, verifies it with
// the built-in key, requires a newer version, unpacks it into a fresh
// root-owned folder beside its own bundle and swaps it in with the same
// rollback as an unprivileged install.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "platform/updater/package_install.hpp"

namespace zentrova::platform::updater {

inline constexpr std::string_view install_mode_flag = "--install-update";
inline constexpr std::size_t max_signature_bytes = 64 * 1024;
// Why the root side will not use a file it was handed, whatever the file is:
// it tells nothing about a file the caller could not read.
inline constexpr std::string_view unusable_file_reason =
    "the update reads only a regular file within its size limit that the calling user can read";

// The user side: refuses when this user could change the bundle's executable
// (the prompt would run whatever stood there as root) or anything in the
// bundle, then asks pkexec.
Result<void> install_elevated(const VerifiedPackage& package, const std::filesystem::path& bundle,
                              const InstallOptions& options);

// pkexec <executable> --install-update <bundle> <package> <signature> <version>
std::vector<std::string> privileged_install_argv(const std::filesystem::path& executable,
                                                 const std::filesystem::path& bundle,
                                                 const std::filesystem::path& package_file,
                                                 const std::filesystem::path& signature_file, std::string_view version);

// Refuses when `uid` could change what lies at `path` or put something else
// in its place: the path, a folder above it or, when the path is a folder,
// anything in it (walked without following links) belongs to uid or is
// writable by it, through the mode bits or an access-list entry (itself,
// through one of its groups, or as anyone). A sticky folder above counts
// only when uid owns it, and a link inside only when uid owns the link.
// Where the file system keeps no access lists the mode bits decide; a list
// that cannot be read for any other reason counts as letting uid write.
// Root crosses no boundary, so uid 0 passes.
Result<void> refuse_if_changeable_by(const std::filesystem::path& path, uid_t uid,
                                     const AccessListFn& read_access_list = {});

struct InstallRequest {
  std::filesystem::path bundle, package_file, signature_file;
  std::string version;
};

// Whether the arguments ask for the install mode; main checks this first.
bool is_install_mode(std::span<char* const> args);
Result<InstallRequest> parse_install_request(std::span<char* const> args);

// What the root side knows of itself; none of it comes from the caller.
struct RootSide {
  std::filesystem::path own_executable;  // as the kernel ran it
  Version own_version;
  std::string public_key;  // base64 of the minisign public-key file
  uid_t caller = 0;        // the user pkexec ran us for
  InstallOptions options;
};

Result<void> install_as_root(const InstallRequest& request, const RootSide& self);

// The whole install mode, before any display or single-instance work: the
// built-in updater settings and version come from the context. Writes one
// line to standard error on a refusal; returns the exit status.
int run_install_mode(std::span<char* const> args, const nlohmann::json& updater_settings, const Version& own_version);

}  // namespace zentrova::platform::updater
