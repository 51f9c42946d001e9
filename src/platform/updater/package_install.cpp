#include "platform/updater/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/updater/bundle_layout.hpp"

extern char** environ;

namespace zentrova::platform::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* pkexec_program = "pkexec";
// $1 bundle, $2 unpacked, $3 aside. Paths never become part of the script.
constexpr const char* privileged_swap_script =
    "set -e; chown -R --reference=\"$1\" -- \"$2\"; mv -T -- \"$1\" \"$3\"; "
    "if mv -T -- \"$2\" \"$1\"; then rm -rf -- \"$3\"; else mv -T -- \"$3\" \"$1\"; exit 1; fi";

struct ReadDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

Error invalid(std::string text) { return make_error(ErrorKind::invalid_input, std::move(text)); }
Error io_error(const std::string& what, int err) {
  return make_error(ErrorKind::platform, what + ": " + std::strerror(err));
}
Error unsafe(std::string_view path) { return invalid("the update package holds an unsafe entry: " + std::string(path)); }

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

// A symbolic link must resolve, by its text alone, to a place inside the tree.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(entry.size()) - 2;  // folders above the link, below the top
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

Result<void> copy_data(archive* in, archive* out) {
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK) return invalid(archive_error_string(in) ? archive_error_string(in) : "bad archive data");
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
      return make_error(ErrorKind::platform, archive_error_string(out) ? archive_error_string(out) : "write failed");
  }
}

int default_rename(const fs::path& from, const fs::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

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

// A fresh folder beside the bundle, so every move stays on one file system.
Result<fs::path> make_staging(const fs::path& bundle, int& err) {
  std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  err = 0;
  if (!::mkdtemp(pattern.data())) {
    err = errno;
    return io_error("cannot create a folder beside " + bundle.string(), err);
  }
  return fs::path(pattern);
}

Result<fs::path> make_private_temp() {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "zentrova-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return io_error("cannot create a temporary folder", errno);
  return fs::path(pattern);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void touch(const fs::path& p) { (void)::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }

bool permission_refused(int err) { return err == EACCES || err == EPERM; }

Result<void> swap_elevated(const fs::path& bundle, const fs::path& unpacked, const InstallOptions& options) {
  // A name beside the bundle that nothing uses; the script's mv -T fails
  // rather than moving into something that appeared there.
  auto aside = bundle.parent_path() / ("." + bundle.filename().string() + ".previous-" + unpacked.parent_path().filename().string());
  auto run = options.run_elevated ? options.run_elevated : RunFn(spawn_and_wait);
  if (run(privileged_swap_argv(bundle, unpacked, aside)) != 0)
    return make_error(ErrorKind::platform, std::string(privileged_move_failed_text));
  touch(bundle);
  return ok();
}

}  // namespace

std::vector<std::string> privileged_swap_argv(const fs::path& bundle, const fs::path& unpacked,
                                              const fs::path& aside) {
  return {pkexec_program, "/bin/sh", "-c", privileged_swap_script, "sh", bundle.string(), unpacked.string(),
          aside.string()};
}

Result<void> unpack_package(std::string_view data, const fs::path& destination) {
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
    return invalid(std::string("the update package is not a gzip tar archive: ") + archive_error_string(in.get()));
  std::error_code ec;
  auto parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return make_error(ErrorKind::platform, "cannot resolve " + destination.parent_path().string() + ": " + ec.message());
  auto root = parent / destination.filename();
  if (::mkdir(root.c_str(), 0755) != 0) return io_error("cannot create " + root.string(), errno);

  std::optional<std::string> top;
  bool any_content = false;
  archive_entry* entry;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return invalid(std::string("the update package is damaged: ") +
                     (archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable entry"));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = components(name);
    if (!parts) return unsafe(name);
    if (parts->empty()) continue;  // "./" itself
    auto type = archive_entry_filetype(entry);
    if (parts->size() == 1 && type != AE_IFDIR) return invalid("the update package has no top folder");
    if (top && *top != (*parts)[0]) return invalid("the update package has more than one top folder");
    top = (*parts)[0];
    if (parts->size() == 1) continue;

    bool hardlink = archive_entry_hardlink(entry) != nullptr;
    if (hardlink) {
      auto target = components(archive_entry_hardlink(entry));
      if (!target || target->size() < 2 || (*target)[0] != *top) return unsafe(name);
      archive_entry_set_hardlink(entry, (root / join(*target, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) return unsafe(name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return unsafe(name);
    }
    archive_entry_set_pathname(entry, (root / join(*parts, 1)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return make_error(ErrorKind::platform, std::string("cannot unpack ") + name + ": " +
                                                 (archive_error_string(out.get()) ? archive_error_string(out.get()) : ""));
    if (!hardlink && type == AE_IFREG && archive_entry_size(entry) > 0)
      if (auto c = copy_data(in.get(), out.get()); !c) return c;
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return make_error(ErrorKind::platform, std::string("cannot unpack ") + name);
    any_content = true;
  }
  if (!top) return invalid("the update package is empty");
  if (!any_content) return invalid("the update package holds an empty folder");
  if (archive_write_close(out.get()) != ARCHIVE_OK) return make_error(ErrorKind::platform, "cannot finish unpacking");
  return ok();
}

Result<void> install_package(std::string_view archive, const fs::path& bundle, const InstallOptions& options) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return invalid("there is no application bundle at " + bundle.string());
  auto rename = options.rename ? options.rename : RenameFn(default_rename);

  bool elevated = false;
  int staging_error = 0;
  auto staging = make_staging(bundle, staging_error);
  if (!staging) {
    if (!permission_refused(staging_error)) return std::move(staging).error();
    // The bundle's folder is not ours to write: unpack in a private place and
    // let the privileged helper do the moves.
    staging = make_private_temp();
    if (!staging) return std::move(staging).error();
    elevated = true;
  }
  auto unpacked = *staging / "new";
  auto aside = *staging / "previous";
  auto fail = [&](Error e) -> Result<void> {
    remove_tree(*staging);
    return e;
  };

  if (auto r = unpack_package(archive, unpacked); !r) return fail(std::move(r).error());
  // Refuse a package whose tree could not start before the old one goes.
  if (auto exe = bundle_executable(unpacked); !exe)
    return fail(invalid("the update package is not an application bundle: " + exe.error().message));

  if (!elevated) {
    if (int err = rename(bundle, aside); err != 0) {
      if (!permission_refused(err)) return fail(io_error("cannot move " + bundle.string() + " aside", err));
      elevated = true;
    } else if (int err2 = rename(unpacked, bundle); err2 != 0) {
      if (int back = rename(aside, bundle); back != 0)  // the old bundle stays where it is, kept
        return (io_error("cannot put the previous bundle back at " + bundle.string() +
                                 " (it is kept at " + aside.string() + ")",
                             back));
      return fail(io_error("cannot move the new bundle into " + bundle.string(), err2));
    }
  }
  if (elevated) {
    auto r = swap_elevated(bundle, unpacked, options);
    remove_tree(*staging);
    return r;
  }
  remove_tree(*staging);
  touch(bundle);
  return ok();
}

}  // namespace zentrova::platform::updater
