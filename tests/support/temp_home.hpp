// Points HOME at a fresh folder for the life of a test, so settings files never touch the real profile.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace corvane::test {

struct TempHome {
  std::filesystem::path dir;
  std::string old;
  bool had_old = false;
  TempHome() {
    char tmpl[] = "/tmp/corvane-home-XXXXXX";
    dir = mkdtemp(tmpl);
    if (const char* h = getenv("HOME")) {
      old = h;
      had_old = true;
    }
    setenv("HOME", dir.c_str(), 1);
  }
  ~TempHome() {
    if (had_old) setenv("HOME", old.c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path settings() const { return dir / ".tarnel-gui"; }
};

}  // namespace corvane::test
