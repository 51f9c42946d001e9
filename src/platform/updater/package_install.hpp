#pragma once
// Installs a verified update package (a gzip tar holding one bundle folder)
// over the running bundle without ever leaving the bundle path empty: the
// package is unpacked and checked beside the bundle, then swapped with it in
// one step where the file system can. Elsewhere the old bundle moves aside,
// the new one moves in, and the old one comes back if that fails.
// A bundle whose folder this user may not change is handed to the bundle's
// own executable, run as root through pkexec (privileged_install.hpp).

#include <sys/acl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zentrova::platform::updater {

inline constexpr std::string_view privileged_move_failed_text = "Failed to move the new app into place";

// The largest package the updater takes, and what one may unpack to: file
// sizes as written (holes included) and entries of any kind.
inline constexpr std::size_t max_package_bytes = std::size_t{512} << 20;
inline constexpr std::uint64_t max_unpacked_bytes = 4 * std::uint64_t{max_package_bytes};
inline constexpr std::size_t max_package_entries = 100'000;

struct UnpackLimits {
  std::uint64_t bytes = max_unpacked_bytes;
  std::size_t entries = max_package_entries;
};

// A rename; returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
// Swaps what two paths name, in one step; returns 0 or an errno value.
using ExchangeFn = std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)>;

// renameat2(RENAME_EXCHANGE), what an installation exchanges with unless
// told otherwise.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Reads a path's access list as acl_get_file(path, ACL_TYPE_ACCESS) does:
// null, with errno set, when it cannot.
using AccessListFn = std::function<acl_t(const std::filesystem::path& path)>;

// Runs a program with an argument vector and waits; returns its exit status
// (-1 when it could not start).
using RunFn = std::function<int(const std::vector<std::string>& argv)>;

// The operations an installation relies on, each the real one unless set,
// and its bounds: tests make the swap fail half-way, stand in for pkexec, read
// access lists as a file system without them does and unpack with small
// bounds.
struct InstallOptions {
  RenameFn rename;                // rename(2)
  ExchangeFn exchange;            // renameat2(RENAME_EXCHANGE)
  AccessListFn read_access_list;  // acl_get_file(path, ACL_TYPE_ACCESS)
  RunFn run_elevated;             // posix_spawn of argv (argv[0] is pkexec)
  std::optional<uid_t> caller;    // the user asking for elevation: getuid()
  UnpackLimits limits;
};

// What the updater hands over once the signature has been checked; the
// privileged side checks the signature and the version again itself.
struct VerifiedPackage {
  std::string_view archive;
  std::string_view signature;  // base64 of the minisign signature file
  std::string_view version;    // the version offered and signed
};

// Unpacks the archive into `destination` (which must not exist yet), the
// first path component of each entry dropped. Refuses absolute entries,
// entries with "..", links whose target is absolute or holds "..", special
// files, an archive without exactly one top folder and one beyond `limits`.
// Names are read as UTF-8 whatever the locale. Whatever the umask, every
// folder is 0755 and files keep only the owner's rwx and the group's and
// others' r-x of their packed mode.
Result<void> unpack_package(std::string_view archive, const std::filesystem::path& destination,
                            const UnpackLimits& limits = {});

// An extra check of the unpacked tree before anything is swapped.
using TreeCheck = std::function<Result<void>(const std::filesystem::path& unpacked)>;

enum class Swap { done, not_permitted };

// Unpacks into `staging`/new (staging is a fresh, empty folder beside the
// bundle), checks the tree and exchanges it with the bundle, which leaves the
// previous bundle at `staging`/new. Where the file system cannot exchange,
// the previous bundle moves to `staging`/previous, kept there until the new
// one is in and put back when the new one cannot move in. The staging folder
// is removed on every way out but one: when the previous bundle cannot be put
// back it stays there, and the error says so. not_permitted: the swap was
// refused for lack of permission, and nothing changed.
Result<Swap> install_from_staging(std::string_view archive, const std::filesystem::path& bundle,
                                  const std::filesystem::path& staging, const TreeCheck& check,
                                  const InstallOptions& options);

Result<void> install_package(const VerifiedPackage& package, const std::filesystem::path& bundle,
                             const InstallOptions& options = {});

// A fresh folder beside the bundle (0700, never one that existed), named
// after the bundle and `purpose`, so that every move stays on one file
// system. On failure *error_number, when given, holds the errno value.
Result<std::filesystem::path> make_folder_beside(const std::filesystem::path& bundle, std::string_view purpose,
                                                 int* error_number = nullptr);

}  // namespace zentrova::platform::updater
