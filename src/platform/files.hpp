// Settings-file I/O: one atomic writer, and whole-file text reads with the system's error texts.
#pragma once

#include <filesystem>
#include <string>

#include "app/error.hpp"

namespace corvane {

enum class WriteMode { InPlace, Replace };

// Creates the folder (0700) with its parents, then writes the file (0600). Errors carry the OS text.
Result<void> write_settings_file(const std::filesystem::path& path, std::string_view text, WriteMode mode = WriteMode::Replace);
// The whole file as UTF-8 text; "stream did not contain valid UTF-8" for other bytes.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace corvane
