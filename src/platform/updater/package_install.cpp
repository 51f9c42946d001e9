#include "platform/updater/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/app_bundle.hpp"
#include "platform/updater/privileged_install.hpp"
#include "platform/updater/utf8_names.hpp"

namespace zentrova::platform::updater {
namespace fs = std::filesystem;
namespace {

// Of a packed mode only the owner's rwx and the group's and others' r-x
// survive: no setuid, setgid or sticky bit, no write for anyone else, which
// after a root-side install would let any local user change the bundle.
constexpr mode_t kept_mode_bits = 0755;
// Every folder of a bundle, whatever it was packed with and whatever the
// umask: after a root-side install everyone must be able to start it.
constexpr mode_t folder_mode = 0755;

struct ReadDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

// libarchive leaves its message NULL for some failures (a gzip stream cut
// in its trailer, among others).
std::string archive_message(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

Error damaged(archive* in) {
  return invalid_input("the update package is damaged: " + archive_message(in, "unreadable data"));
}

Error cannot_unpack(archive* out, std::string_view name) {
  return make_error(ErrorKind::platform,
                    "cannot unpack " + std::string(name) + ": " + archive_message(out, "write failed"));
}

Error unsafe(std::string_view path) {
  return invalid_input("the update package holds an unsafe entry: " + std::string(path));
}

Error too_large(std::uint64_t limit) {
  return invalid_input("the update package unpacks to more than " + std::to_string(limit) + " bytes");
}

// Splits an entry path into components, with "./" and empty parts dropped;
// none when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

// A symbolic link may name only places below its own folder: its text is
// neither absolute nor climbs with "..", so no chain of links leaves the tree.
bool link_target_allowed(std::string_view target) { return components(target).has_value(); }

// Copies one entry's data and gives what it wrote, refused once that passes
// `budget` (what is left of `limit`): its furthest offset (a sparse file's
// holes count) and the bytes copied, either of which may pass the entry's
// declared size.
Result<std::uint64_t> copy_data(archive* in, archive* out, std::string_view name, std::uint64_t budget,
                                std::uint64_t limit) {
  const void* block;
  size_t size;
  la_int64_t offset;
  std::uint64_t copied = 0, extent = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::max(copied, extent);
    if (r != ARCHIVE_OK || offset < 0) return damaged(in);
    copied += size;
    extent = std::max(extent, static_cast<std::uint64_t>(offset) + size);
    if (copied > budget || extent > budget) return too_large(limit);
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return cannot_unpack(out, name);
  }
}

// Sets every folder below and at `root` to folder_mode: the top one is made
// here and the ones a path needs but the archive does not list are made by
// libarchive, both masked by the umask, and listed ones keep their packed
// mode. Links are never followed: only what is itself a folder is changed,
// and the staging folder is private, so nothing can put a link where the walk
// found a folder. Files already have their mode: ARCHIVE_EXTRACT_PERM sets it
// exactly.
Result<void> open_folders(const fs::path& root) {
  auto set = [](const fs::path& p) -> Result<void> {
    if (::fchmodat(AT_FDCWD, p.c_str(), folder_mode, 0) != 0) return os_error("cannot set the mode of " + p.string(), errno);
    return ok();
  };
  if (auto r = set(root); !r) return r;
  std::error_code ec;
  // Each folder is changed before the walk enters it: one packed without
  // read permission is readable by then.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    if (auto r = set(it->path()); !r) return r;
  }
  if (ec) return make_error(ErrorKind::platform, "cannot walk " + root.string() + ": " + ec.message());
  return ok();
}

int default_rename(const fs::path& from, const fs::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The kernel or the file system cannot exchange; two renames still can.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EXDEV || err == ENOTSUP; }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void touch(const fs::path& p) { (void)::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }

bool permission_refused(int err) { return err == EACCES || err == EPERM; }

// Between the two renames of the fallback the bundle's path is empty. In a
// sticky folder others may add entries but not move ours, so only then does
// the fallback let another user take the path (and whoever starts the
// application next runs what they put there); where others can write a
// folder that is not sticky, they could replace the bundle at any time.
Result<void> refuse_two_renames_in_sticky_folder(const fs::path& bundle) {
  auto folder = bundle.parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return os_error("cannot inspect " + folder.string(), errno);
  if (st.st_mode & S_ISVTX)
    return make_error(ErrorKind::platform,
                      "the file system cannot swap " + bundle.string() +
                          " with the update in one step, and in the sticky folder " + folder.string() +
                          " another user could take its place between two moves");
  return ok();
}

}  // namespace

int exchange_paths(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

Result<void> unpack_package(std::string_view data, const fs::path& destination, const UnpackLimits& limits) {
  // Before the archive objects: libarchive takes the character set when it
  // first converts a name.
  Utf8NamesOnThisThread utf8_names;
  ArchiveReader in(archive_read_new());
  ArchiveWriter out(archive_write_disk_new());
  if (!in || !out) return make_error(ErrorKind::platform, "cannot start unpacking");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entry names are checked below and then placed under the destination,
  // which makes them absolute; libarchive still refuses ".." and writing
  // through links. Its check walks the whole path, so the destination is
  // taken free of links first.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return invalid_input("the update package is not a gzip tar archive: " +
                         archive_message(in.get(), "unreadable data"));
  std::error_code ec;
  auto parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return make_error(ErrorKind::platform, "cannot resolve " + destination.parent_path().string() + ": " + ec.message());
  auto root = parent / destination.filename();
  if (::mkdir(root.c_str(), folder_mode) != 0) return os_error("cannot create " + root.string(), errno);

  std::optional<std::string> top;
  bool any_content = false;
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  archive_entry* entry;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return damaged(in.get());
    if (++entries > limits.entries)
      return invalid_input("the update package holds more than " + std::to_string(limits.entries) + " entries");
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = components(name);
    if (!parts) return unsafe(name);
    if (parts->empty()) continue;  // "./" itself
    auto type = archive_entry_filetype(entry);
    if (parts->size() == 1 && type != AE_IFDIR) return invalid_input("the update package has no top folder");
    if (top && *top != (*parts)[0]) return invalid_input("the update package has more than one top folder");
    top = (*parts)[0];
    if (parts->size() == 1) continue;

    bool hardlink = archive_entry_hardlink(entry) != nullptr;
    if (hardlink) {
      auto target = components(archive_entry_hardlink(entry));
      if (!target || target->size() < 2 || (*target)[0] != *top) return unsafe(name);
      archive_entry_set_hardlink(entry, (root / join(*target, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_target_allowed(target)) return unsafe(name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return unsafe(name);
    }
    // A declared size is what the file is cut or extended to, whatever data
    // follows; a sparse file's counts with its holes.
    auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (declared > limits.bytes - unpacked) return too_large(limits.bytes);
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kept_mode_bits);
    archive_entry_set_pathname(entry, (root / join(*parts, 1)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return cannot_unpack(out.get(), name);
    std::uint64_t written = declared;
    if (!hardlink && type == AE_IFREG && archive_entry_size(entry) > 0) {
      auto copied = copy_data(in.get(), out.get(), name, limits.bytes - unpacked, limits.bytes);
      if (!copied) return std::move(copied).error();
      written = std::max(written, *copied);
    }
    unpacked += written;
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return cannot_unpack(out.get(), name);
    any_content = true;
  }
  if (!top) return invalid_input("the update package is empty");
  if (!any_content) return invalid_input("the update package holds an empty folder");
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return make_error(ErrorKind::platform, "cannot finish unpacking: " + archive_message(out.get(), "write failed"));
  return open_folders(root);
}

Result<fs::path> make_folder_beside(const fs::path& bundle, std::string_view purpose, int* error_number) {
  std::string pattern =
      (bundle.parent_path() / ("." + bundle.filename().string() + "." + std::string(purpose) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    int err = errno;
    if (error_number) *error_number = err;
    return os_error("cannot create a folder beside " + bundle.string(), err);
  }
  return fs::path(pattern);
}

Result<Swap> install_from_staging(std::string_view archive, const fs::path& bundle, const fs::path& staging,
                                  const TreeCheck& check, const InstallOptions& options) {
  auto rename = options.rename ? options.rename : RenameFn(default_rename);
  auto unpacked = staging / "new";
  auto aside = staging / "previous";
  auto fail = [&](Error e) -> Result<Swap> {
    remove_tree(staging);
    return e;
  };
  auto finish = [&](Swap swap) -> Result<Swap> {
    remove_tree(staging);
    if (swap == Swap::done) touch(bundle);
    return swap;
  };

  if (auto r = unpack_package(archive, unpacked, options.limits); !r) return fail(std::move(r).error());
  // Refuse a package whose tree could not start before the old one goes.
  if (auto exe = bundle_executable(unpacked); !exe)
    return fail(invalid_input("the update package is not an application bundle: " + exe.error().message));
  if (check)
    if (auto r = check(unpacked); !r) return fail(std::move(r).error());

  // One step where the file system can: a launch at any moment finds the
  // old bundle or the new one, and the old one is left at `unpacked`.
  auto exchange = options.exchange ? options.exchange : ExchangeFn(exchange_paths);
  int err = exchange(unpacked, bundle);
  if (err == 0) return finish(Swap::done);
  if (permission_refused(err)) return finish(Swap::not_permitted);
  if (!exchange_unsupported(err)) return fail(os_error("cannot swap " + bundle.string() + " with the update", err));
  if (auto r = refuse_two_renames_in_sticky_folder(bundle); !r) return fail(std::move(r).error());

  err = rename(bundle, aside);
  if (err != 0) {
    if (permission_refused(err)) return finish(Swap::not_permitted);
    return fail(os_error("cannot move " + bundle.string() + " aside", err));
  }
  err = rename(unpacked, bundle);
  if (err != 0) {
    if (int back = rename(aside, bundle); back != 0) {
      // The previous bundle is all there is now: keep it where it lies.
      remove_tree(unpacked);
      return os_error("cannot put the previous bundle back at " + bundle.string() + " (it is kept at " +
                          aside.string() + ")",
                      back);
    }
    return fail(os_error("cannot move the new bundle into " + bundle.string(), err));
  }
  return finish(Swap::done);
}

Result<void> install_package(const VerifiedPackage& package, const fs::path& bundle, const InstallOptions& options) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return invalid_input("there is no application bundle at " + bundle.string());
  int err = 0;
  auto staging = make_folder_beside(bundle, "update", &err);
  if (staging) {
    auto swapped = install_from_staging(package.archive, bundle, *staging, {}, options);
    if (!swapped) return std::move(swapped).error();
    if (*swapped == Swap::done) return ok();
  } else if (!permission_refused(err)) {
    return std::move(staging).error();
  }
  // The bundle's folder is not ours to change.
  return install_elevated(package, bundle, options);
}

}  // namespace zentrova::platform::updater
