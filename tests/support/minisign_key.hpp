// A minisign key pair made for one test run with Debian's minisign command, and signing with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::test {

// Reads the whole file as raw bytes. If the file cannot be opened, nothing is copied and the
// result is empty.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates any earlier content, so the file holds exactly `data` afterwards.
inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

struct MinisignKey {
  std::filesystem::path dir, pub, sec;
  bool ok = false;

  MinisignKey() {
    char tmpl[] = "/tmp/corvane-minisign-XXXXXX";
    dir = mkdtemp(tmpl);
    pub = dir / "key.pub";
    sec = dir / "key.sec";
    // `ok` is true only when key generation exits with status 0. With -W the secret key is not
    // password-protected, so sign() can run without a prompt. Each path is wrapped in single
    // quotes for the shell.
    ok = std::system(("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1").c_str()) == 0;
  }
  ~MinisignKey() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  MinisignKey(const MinisignKey&) = delete;

  std::string public_key() const { return slurp(pub); }

  // The .minisig text for `data`: hashed ("ED") unless legacy ("Ed").
  std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "corvane test") const {
    // The counter is static and shared by every key, so each call writes a new payload file and
    // never overwrites an earlier one or its signature. For example, the third call in a run
    // writes payload3.
    static int n = 0;
    auto file = dir / ("payload" + std::to_string(++n));
    spit(file, data);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" +
                      file.string() + "' -t '" + comment + "' >/dev/null 2>&1";
    // A failed signing command returns an empty string instead of signature text.
    if (std::system(cmd.c_str()) != 0) return "";
    // minisign writes the signature next to the message, under the message's name with .minisig
    // added.
    return slurp(file.string() + ".minisig");
  }
};

}  // namespace corvane::test
