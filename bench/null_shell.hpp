// A Shell that ignores everything but events, for benchmarks that count what reaches the page.
#pragma once

#include "app/shell.hpp"

namespace corvane {

class NullShell : public Shell {
 public:
  void request_restart() override {}
  Result<std::string> clipboard_read() override { return std::string(); }
  Result<void> clipboard_write(const std::string&) override { return {}; }
  std::optional<std::vector<std::string>> pick_files(const std::string&) override { return std::nullopt; }
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const std::string&, const std::string&) override { return std::nullopt; }
};

}  // namespace corvane
