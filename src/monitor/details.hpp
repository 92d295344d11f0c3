// The monitor's on-demand questions: each is one shell command with its own parser. The parsers never fail:
// a line that does not fit is skipped and a value that does not read is 0 or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/probe.hpp"

namespace corvane::monitor {

inline constexpr std::string_view PROCESSES_COMMAND =
    "ps -eo pid,user,%cpu,%mem,rss,comm --sort=-%cpu 2>/dev/null | head -n 31";
inline constexpr std::string_view CONNECTIONS_COMMAND = "ss -tunp 2>/dev/null || netstat -tunp 2>/dev/null";

// Highest pid Linux hands out (PID_MAX_LIMIT on 64-bit).
inline constexpr uint32_t MAX_REMOTE_PID = 4194304;

struct ProcessRow {
  uint32_t pid = 0;
  std::string user;
  double cpu_pct = 0.0;
  double mem_pct = 0.0;
  uint64_t rss_kb = 0;
  std::string name;
};

struct ConnectionRow {
  std::string proto;
  std::string state;
  std::string local_addr;
  uint32_t local_port = 0;
  std::string remote_addr;
  uint32_t remote_port = 0;
  uint32_t pid = 0;
  std::string name;
};

struct DirUsage {
  std::string path;
  uint64_t size_kb = 0;
};

struct DiskDetail {
  DiskUsage usage;  // the mount as given and df's figures
  std::vector<DirUsage> dirs;
};

std::vector<ProcessRow> parse_processes(std::string_view output);
std::vector<ConnectionRow> parse_connections(std::string_view output);
// Address and port around the last ":"; the port is 0 when it is absent or not a 32-bit number.
std::pair<std::string, uint32_t> split_host_port(std::string_view text);

// A pid that can name one remote process: 1 to MAX_REMOTE_PID. 0 would name the probe's own process group.
bool valid_remote_pid(uint32_t pid);
std::string process_path_command(uint32_t pid);
std::string kill_command(uint32_t pid);
// The first non-blank line, after its first ":" when it has one, trimmed; empty when there is none.
std::string parse_process_path(std::string_view output);
// The status of the first line "EXIT:n" that reads, else nothing: without one nobody knows what kill did.
std::optional<int32_t> parse_kill_status(std::string_view output);
// The refusal when no exit line reads: the output, trimmed, at most MAX_KILL_REFUSAL_BYTES.
inline constexpr size_t MAX_KILL_REFUSAL_BYTES = 1024;
std::string kill_refusal_text(std::string_view output);

// The mount as one literal word inside single quotes, after "--" so that it is never an option.
std::string disk_detail_command(std::string_view mount);
DiskDetail parse_disk_detail(std::string mount, std::string_view output);

nlohmann::ordered_json to_json(const ProcessRow& r);
nlohmann::ordered_json to_json(const ConnectionRow& r);
nlohmann::ordered_json to_json(const DiskDetail& d);

}  // namespace corvane::monitor
