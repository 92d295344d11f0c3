// Where the sync service is, and the check that its host name is not redirected on this computer
// (hosts file or name resolution) before anything is sent to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane {

// The service's built-in base address and its host.
inline constexpr const char* kSyncBaseUrl = "https://api.sync.corvane.io";
inline constexpr const char* kSyncHost = "api.sync.corvane.io";

// The host's addresses as text (IPv6 compressed), in resolver order; an error when resolution fails.
using SyncResolver = std::function<Result<std::vector<std::string>>(const std::string& host, uint16_t port)>;
Result<std::vector<std::string>> system_resolve(const std::string& host, uint16_t port);

// The product uses the built-in values; tests build other ones (a fake service on loopback, its CA, a
// hosts file and a stub resolver). Nothing in the product reads these from outside.
struct SyncEndpoint {
  std::string base_url = kSyncBaseUrl;  // trailing "/" removed by the client
  std::string ca_file;                  // PEM of CAs trusted in place of the system store; empty = system
  std::string host = kSyncHost;         // the name the check looks for and resolves
  std::filesystem::path hosts_file = "/etc/hosts";
  SyncResolver resolve = system_resolve;
  std::chrono::milliseconds request_limit{20000};  // the whole of one request, connecting included
};

std::filesystem::path hosts_file_path(const SyncEndpoint& ep);

// Nothing when the endpoint looks sound; else the coded "HOSTS_HIJACKED" or "DNS_HIJACKED" (status 0).
// An unreadable hosts file and a failed resolution pass.
Result<void> check_sync_endpoint(const SyncEndpoint& ep);

// Loopback, unspecified, link-local or broadcast; "::ffff:" mapped IPv4 judged as IPv4. False for text
// that is not an address.
bool is_suspicious_address(const std::string& addr);

}  // namespace corvane
