#pragma once
// The file-system side of downloads. The engine deletes whatever stands at
// its destination when it cannot create that file itself, and replaces its
// destination with the finished file, so it is only ever given a hidden file
// of the shell's own; the finished file reaches its visible name by a move
// that never replaces anything.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace zentrova::shell {

inline constexpr std::string_view partial_suffix = ".part";

// A new, empty hidden file beside `destination`, made exclusively and named
// after it: ".report.pdf.XXXXXX.part".
Result<std::filesystem::path> create_partial_file(const std::filesystem::path& destination);

enum class Move { moved, taken, failed };

// Moves `from` to `to` unless something stands at `to`, in one step.
Move move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zentrova::shell
