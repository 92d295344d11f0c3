// The updater: reads the manifest at its address, offers a strictly newer version for this platform,
// downloads it beside the executable, checks its minisign signature over the exact bytes received and
// only then renames it over the executable. Each call builds a fresh Updater; one install runs at a time.
//
// A release's signature names its version in the trusted comment ("timestamp:<unix> file:corvane
// version:<version>"); a payload is installed only when that token equals the manifest's version, so a
// genuine older release offered under a newer number is refused.
//
// Every request trusts the same CAs as the sync client (settings.ca_file, the system store when empty)
// and goes over HTTPS only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace corvane::update {

// The manifest's platform key of this build.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Largest download accepted, whatever the server declares.
inline constexpr uint64_t kMaxDownload = 512ull << 20;

// A download that received no byte for this long ends.
inline constexpr std::chrono::milliseconds kDownloadIdleLimit{30000};

struct UpdaterSettings {
  std::string manifest_url;          // empty: the updater cannot be set up
  std::string public_key;            // minisign public key (file text or its base64 line)
  std::string ca_file;               // PEM of CAs trusted in place of the system store; empty = system
  std::filesystem::path target;      // the executable replaced; empty = this process's executable
  std::string current_version = CORVANE_VERSION;
  std::string platform{kPlatformKey};
  uint64_t max_download = kMaxDownload;  // lower in tests only
  std::chrono::milliseconds idle_limit = kDownloadIdleLimit;  // shorter in tests only
};

// The manifest's address on the service at `base_url` (a trailing "/" dropped).
std::string manifest_url_for(std::string_view base_url);

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::optional<PubDate> date;
  PlatformAsset asset;
};

// One chunk of the download: its length and the length the reply declared (nullopt when it declared none).
using OnChunk = std::function<void(uint64_t len, std::optional<uint64_t> total)>;

class Updater {
 public:
  // Fails when the key does not read, the address is missing or the executable cannot be found.
  static Result<Updater> create(UpdaterSettings settings);

  // nullopt when the manifest offers nothing newer for this platform.
  Result<std::optional<UpdateOffer>> check(std::stop_token stop = {}) const;

  // Downloads, verifies and installs the offer. The running executable is untouched on any failure.
  Result<void> download_and_install(const UpdateOffer& offer, const OnChunk& on_chunk,
                                    std::stop_token stop = {}) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings s, PublicKey k, Version v) : settings_(std::move(s)), key_(k), current_(std::move(v)) {}

  UpdaterSettings settings_;
  PublicKey key_;
  Version current_;
};

}  // namespace corvane::update
