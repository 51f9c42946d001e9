#pragma once
// Selects a file in the desktop's file manager through
// org.freedesktop.FileManager1.ShowItems; when no file manager answers, the
// folder is opened with its default handler instead.

#include <filesystem>

#include "base/result.hpp"

namespace zentrova::platform::gtk {

// Asynchronous: returns at once, the main loop carries the call.
Result<void> reveal_file(const std::filesystem::path& file);

}  // namespace zentrova::platform::gtk
