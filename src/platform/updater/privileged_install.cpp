#include "platform/updater/privileged_install.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/unique_fd.hpp"
#include "platform/app_bundle.hpp"
#include "platform/private_files.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"

extern char** environ;

namespace zentrova::platform::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* pkexec_program = "pkexec";
// Set by pkexec to the user it runs the program for.
constexpr const char* pkexec_uid_variable = "PKEXEC_UID";
constexpr std::size_t install_mode_argc = 6;
constexpr int usage_status = 2;
constexpr int refused_status = 1;
constexpr std::string_view usage_text =
    "usage: zentrova-desktop --install-update <bundle> <package-file> <signature-file> <version>";


int spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder only this user can enter, for the files handed to the root side.
Result<fs::path> make_private_temp() {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "zentrova-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return os_error("cannot create a temporary folder", errno);
  return fs::path(pattern);
}

Result<void> write_new_file(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode));
  if (!fd) return os_error("cannot create " + p.string(), errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error("cannot write " + p.string(), n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Who a user is to the file system: the user, its primary group and every
// group it belongs to.
struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return Account{uid, found->pw_gid, std::move(groups)};
    }
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
  return std::nullopt;
}

// None when the groups cannot be told: every group then counts as the user's.
std::optional<std::vector<gid_t>> groups_of(uid_t uid) {
  auto account = account_of(uid);
  if (!account) return std::nullopt;
  return std::move(account->groups);
}

struct AclFree {
  void operator()(void* p) const noexcept { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
template <class T>
using AclQualifierPtr = std::unique_ptr<T, AclFree>;

acl_t read_access_list(const fs::path& p) { return acl_get_file(p.c_str(), ACL_TYPE_ACCESS); }

// What a file system that keeps no access lists answers (ZFS with
// acltype=off, a noacl mount, some network file systems); EOPNOTSUPP is
// ENOTSUP on Linux.
bool keeps_no_access_lists(int err) { return err == ENOTSUP || err == ENOSYS; }

// The access list of `p`: read, or where the file system keeps none, the
// one its mode bits make. None when it cannot be told.
AclPtr access_list_of(const fs::path& p, const struct stat& st, const AccessListFn& read) {
  AclPtr acl(read(p));
  if (acl || !keeps_no_access_lists(errno)) return acl;
  return AclPtr(acl_from_mode(st.st_mode));
}

// Whether the access list of `p` lets `uid` write: an entry naming it, or
// the owning group or a named group of one of its groups, each through the
// mask, or the entry for everyone else. Any entry that could apply counts.
// Without an extended list, or where the file system keeps none, this is
// the mode's group and other bits. A list that cannot be read for any other
// reason counts as granting.
bool access_list_grants_write(const fs::path& p, const struct stat& st, uid_t uid,
                              const std::optional<std::vector<gid_t>>& groups, const AccessListFn& read) {
  auto member = [&](gid_t gid) { return !groups || std::find(groups->begin(), groups->end(), gid) != groups->end(); };
  AclPtr acl = access_list_of(p, st, read);
  if (!acl) return true;
  bool through_mask = false, mask_writes = true, others_write = false;
  acl_entry_t entry;
  int more = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry);
  for (; more == 1; more = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) return true;
    int writes = acl_get_perm(perms, ACL_WRITE);
    if (writes < 0) return true;
    switch (tag) {
      case ACL_USER: {
        AclQualifierPtr<uid_t> named(static_cast<uid_t*>(acl_get_qualifier(entry)));
        if (!named) return true;
        through_mask |= writes && *named == uid;
        break;
      }
      case ACL_GROUP_OBJ:
        through_mask |= writes && member(st.st_gid);
        break;
      case ACL_GROUP: {
        AclQualifierPtr<gid_t> named(static_cast<gid_t*>(acl_get_qualifier(entry)));
        if (!named) return true;
        through_mask |= writes && member(*named);
        break;
      }
      case ACL_MASK:
        mask_writes = writes;
        break;
      case ACL_OTHER:
        others_write = writes;
        break;
      default:  // the owner's entry: the owner is refused anyway
        break;
    }
  }
  if (more < 0) return true;
  return (through_mask && mask_writes) || others_write;
}

// A folder above the path, or the path or anything in it.
enum class Place { above, within };

bool changeable(const fs::path& p, const struct stat& st, Place place, uid_t uid,
                const std::optional<std::vector<gid_t>>& groups, const AccessListFn& read) {
  if (st.st_uid == uid) return true;
  // A link's own mode means nothing; it changes only through its folder.
  if (S_ISLNK(st.st_mode)) return false;
  // In a sticky folder above, only an entry's owner may move it, and the
  // entry itself is checked on the step below. Inside the bundle the user
  // could still add entries.
  if (place == Place::above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return false;
  return access_list_grants_write(p, st, uid, groups, read);
}

// The identity calls that take 32-bit ids. 32-bit x86 and ARM keep the
// plain names for the old 16-bit ones, which would read each 32-bit id of a
// group list as two 16-bit ones (group 1000 as 1000 and 0, root's group).
#ifdef SYS_setgroups32
constexpr long setgroups_call = SYS_setgroups32;
constexpr long setfsgid_call = SYS_setfsgid32;
constexpr long setfsuid_call = SYS_setfsuid32;
#else
constexpr long setgroups_call = SYS_setgroups;
constexpr long setfsgid_call = SYS_setfsgid;
constexpr long setfsuid_call = SYS_setfsuid;
#endif
static_assert(sizeof(gid_t) == sizeof(std::uint32_t) && sizeof(uid_t) == sizeof(std::uint32_t),
              "the identity calls take 32-bit ids");

// Gives the calling thread the file-system identity of `who`: from then on
// the kernel checks every folder on a path and the file itself as it would
// for that user, access lists included, and root's overriding capabilities
// are gone from the thread. Linux keeps credentials per thread, and the raw
// system calls change the calling thread only (glibc's setgroups() would
// change every thread of the process).
bool become(const Account& who) {
  if (::syscall(setgroups_call, who.groups.size(), who.groups.data()) != 0) return false;
  ::syscall(setfsgid_call, who.gid);
  ::syscall(setfsuid_call, who.uid);
  // Neither call reports failure; asked again with an invalid value, each
  // tells what is in force.
  return static_cast<gid_t>(::syscall(setfsgid_call, -1)) == who.gid &&
         static_cast<uid_t>(::syscall(setfsuid_call, -1)) == who.uid;
}

// Opens the regular file at `p` for reading, as whoever the calling thread
// is to the file system. The path is opened with O_PATH first, which opens
// no device or FIFO and follows no final link; only a regular file is then
// opened again for reading, through its descriptor, so the file read is the
// file inspected.
UniqueFd open_regular_file(const fs::path& p) {
  UniqueFd path(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat seen {};
  if (!path || ::fstat(path.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) return {};
  char reopen[32];
  std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", path.get());
  UniqueFd file(::open(reopen, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    return {};
  return file;
}

Error unusable(const fs::path& p) {
  return invalid_input("cannot use " + p.string() + ": " + std::string(unusable_file_reason));
}

// The whole of a file the calling user handed over, read once, and only if
// that user could read it: a regular file of at most `limit` bytes. Any other
// file gets one and the same refusal, so nothing is learnt about files the
// user could not see; their content is never read.
Result<std::string> read_callers_file(const fs::path& p, std::size_t limit, uid_t caller) {
  UniqueFd fd;
  if (caller == 0) {
    fd = open_regular_file(p);
  } else {
    auto who = account_of(caller);
    if (!who) return make_error(ErrorKind::platform, "cannot tell who user " + std::to_string(caller) + " is");
    bool became = false;
    try {
      std::thread opener([&] {
        became = become(*who);
        if (became) fd = open_regular_file(p);
      });
      opener.join();
    } catch (const std::system_error&) {
      became = false;
    }
    if (!became)
      return make_error(ErrorKind::platform, "cannot take on the identity of user " + std::to_string(caller));
  }
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return unusable(p);
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unusable(p);
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return unusable(p);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

uid_t calling_user() {
  if (const char* text = std::getenv(pkexec_uid_variable); text && *text) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno == 0 && *end == '\0' && value <= static_cast<unsigned long>(static_cast<uid_t>(-1) - 1))
      return static_cast<uid_t>(value);
  }
  return ::getuid();
}

}  // namespace

std::vector<std::string> privileged_install_argv(const fs::path& executable, const fs::path& bundle,
                                                 const fs::path& package_file, const fs::path& signature_file,
                                                 std::string_view version) {
  return {pkexec_program,      executable.string(),   std::string(install_mode_flag),
          bundle.string(),     package_file.string(), signature_file.string(),
          std::string(version)};
}

Result<void> refuse_if_changeable_by(const fs::path& path, uid_t uid, const AccessListFn& read_list) {
  if (uid == 0) return ok();
  auto read = read_list ? read_list : AccessListFn(read_access_list);
  if (!path.is_absolute()) return invalid_input(path.string() + " is not an absolute path");
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return make_error(ErrorKind::platform, "cannot resolve " + path.string() + ": " + ec.message());
  auto groups = groups_of(uid);
  auto check = [&](const fs::path& p, Place place) -> Result<void> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return os_error("cannot inspect " + p.string(), errno);
    if (changeable(p, st, place, uid, groups, read))
      return invalid_input(p.string() + " can be changed by user " + std::to_string(uid));
    return ok();
  };
  for (auto p = real; p != p.root_path();) {
    p = p.parent_path();
    if (auto r = check(p, Place::above); !r) return r;
  }
  if (auto r = check(real, Place::within); !r) return r;
  auto status = fs::symlink_status(real, ec);
  if (!ec && !fs::is_directory(status)) return ok();
  for (fs::recursive_directory_iterator it(real, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    if (auto r = check(it->path(), Place::within); !r) return r;
  if (ec) return make_error(ErrorKind::platform, "cannot inspect " + real.string() + ": " + ec.message());
  return ok();
}

Result<void> install_elevated(const VerifiedPackage& package, const fs::path& bundle, const InstallOptions& options) {
  auto exe = bundle_executable(bundle);
  if (!exe) return std::move(exe).error();
  std::error_code exe_ec, bundle_ec;
  auto real_exe = fs::canonical(*exe, exe_ec);
  auto real_bundle = fs::canonical(bundle, bundle_ec);
  if (exe_ec || bundle_ec)
    return make_error(ErrorKind::platform,
                      "cannot resolve " + bundle.string() + ": " + (exe_ec ? exe_ec : bundle_ec).message());
  // pkexec would run as root whatever this user put at that path, and root
  // would replace a tree in which the user may have changed anything.
  auto caller = options.caller.value_or(::getuid());
  for (const auto& p : {real_exe, real_bundle})
    if (auto r = refuse_if_changeable_by(p, caller, options.read_access_list); !r)
      return make_error(ErrorKind::invalid_input,
                        "the update is not installed as an administrator: " + r.error().message);

  auto folder = make_private_temp();
  if (!folder) return std::move(folder).error();
  auto package_file = *folder / "package.tar.gz";
  auto signature_file = *folder / "package.tar.gz.sig";
  auto written = write_new_file(package_file, package.archive);
  if (written) written = write_new_file(signature_file, package.signature);
  int status = -1;
  if (written) {
    auto run = options.run_elevated ? options.run_elevated : RunFn(spawn_and_wait);
    status = run(privileged_install_argv(real_exe, real_bundle, package_file, signature_file, package.version));
  }
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (!written) return std::move(written).error();
  if (status != 0) return make_error(ErrorKind::platform, std::string(privileged_move_failed_text));
  return ok();
}

bool is_install_mode(std::span<char* const> args) {
  return args.size() >= 2 && args[1] && args[1] == install_mode_flag;
}

Result<InstallRequest> parse_install_request(std::span<char* const> args) {
  if (args.size() != install_mode_argc) return invalid_input(usage_text);
  for (std::size_t i = 2; i < args.size(); ++i)
    if (!args[i] || !*args[i]) return invalid_input(usage_text);
  InstallRequest request{args[2], args[3], args[4], args[5]};
  for (const auto* p : {&request.bundle, &request.package_file, &request.signature_file})
    if (!p->is_absolute()) return invalid_input(p->string() + " is not an absolute path");
  return request;
}

Result<void> install_as_root(const InstallRequest& request, const RootSide& self) {
  auto own = bundle_of_executable(self.own_executable);
  if (!own) return invalid_input("this program does not run from an application bundle");
  std::error_code requested_ec, own_ec;
  auto requested = fs::canonical(request.bundle, requested_ec);
  auto bundle = fs::canonical(*own, own_ec);
  if (own_ec) return make_error(ErrorKind::platform, "cannot resolve " + own->string() + ": " + own_ec.message());
  // Only the bundle this program came from is ever replaced.
  if (requested_ec || requested != bundle)
    return invalid_input(request.bundle.string() + " is not the bundle this program runs from");
  // The executable lies in the bundle, which is checked whole.
  if (auto r = refuse_if_changeable_by(bundle, self.caller, self.options.read_access_list); !r) return r;

  auto version = parse_version(request.version);
  if (!version) return invalid_input("the offered version is unusable: " + version.error().message);
  if (compare_precedence(*version, self.own_version) != std::strong_ordering::greater)
    return invalid_input("version " + version->to_string() + " is not newer than the installed " +
                   self.own_version.to_string());

  // Read once: what is verified is what gets unpacked.
  auto package = read_callers_file(request.package_file, max_package_bytes, self.caller);
  if (!package) return std::move(package).error();
  auto signature = read_callers_file(request.signature_file, max_signature_bytes, self.caller);
  if (!signature) return std::move(signature).error();
  if (auto v = verify_package(self.public_key, *signature, *package, version->to_string()); !v) return v;

  auto staging = make_folder_beside(bundle, "install");
  if (!staging) return std::move(staging).error();
  // The signature need not name a version; the bundle inside always does.
  auto same_version = [&](const fs::path& unpacked) -> Result<void> {
    auto inside = bundle_version(unpacked);
    if (!inside) return invalid_input("the update package is not an application bundle: " + inside.error().message);
    if (compare_precedence(*inside, *version) != std::strong_ordering::equal)
      return invalid_input("the update package holds version " + inside->to_string() + ", not " + version->to_string());
    return ok();
  };
  auto swapped = install_from_staging(*package, bundle, *staging, same_version, self.options);
  if (!swapped) return std::move(swapped).error();
  if (*swapped == Swap::not_permitted)
    return make_error(ErrorKind::platform, "cannot move " + bundle.string() + " aside");
  return ok();
}

int run_install_mode(std::span<char* const> args, const nlohmann::json& updater_settings, const Version& own_version) {
  std::string program = !args.empty() && args[0] ? fs::path(args[0]).filename().string() : "zentrova-desktop";
  auto refuse = [&](const std::string& why, int status) {
    std::cerr << program << ": " << why << std::endl;
    return status;
  };
  auto request = parse_install_request(args);
  if (!request) return refuse(request.error().message, usage_status);
  auto settings = read_updater_settings(updater_settings);
  if (!settings) return refuse("the update was not installed: " + settings.error().message, refused_status);
  auto own_executable = executable_path();
  if (own_executable.empty()) return refuse("the update was not installed: cannot find this program", refused_status);
  RootSide self{own_executable, own_version, settings->pubkey, calling_user(), {}};
  if (auto r = install_as_root(*request, self); !r)
    return refuse("the update was not installed: " + r.error().message, refused_status);
  return 0;
}

}  // namespace zentrova::platform::updater
