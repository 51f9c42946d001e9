#pragma once
// The file-system side of downloads. The engine deletes whatever stands at
// its destination when it cannot create that file itself, and replaces its
// destination with the finished file, so it is only ever given a hidden file
// of the shell's own; the finished file reaches its visible name by a move
// that never replaces anything.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::shell {

inline constexpr std::string_view partial_suffix = ".part";

// A new, empty hidden file beside `destination`, made exclusively and named
// after it: ".report.pdf.XXXXXX.part".
Result<std::filesystem::path> create_partial_file(const std::filesystem::path& destination);

enum class Move { moved, taken, failed };

// A call on two paths; returns 0 or an errno value.
using PathsCall = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
// Makes a new file at a path, exclusively; returns its descriptor, which the
// caller owns, or minus an errno value.
using CreateCall = std::function<int(const std::filesystem::path& path)>;

// The calls a move relies on, each the real one unless set: tests play file
// systems without the flag or without hard links, and other programs acting
// in between.
struct MoveCalls {
  PathsCall rename_noreplace;  // renameat2(RENAME_NOREPLACE)
  PathsCall link;              // link(2)
  CreateCall create_new;       // open(O_CREAT | O_EXCL), where neither of those works
  PathsCall rename;            // rename(2), over the file create_new made
};

// Moves `from` to `to` unless something stands at `to`, in one step where
// the file system can. Where it has neither no-replace rename nor hard links,
// `to` is first made as an empty file of the shell's own, and `from` renamed
// over it once it is sure that file still stands there.
Move move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            const MoveCalls& calls = {});

}  // namespace zentrova::shell
