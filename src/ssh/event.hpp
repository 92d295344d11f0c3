// What SSH session loops and monitor samplers send to the event pump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"

namespace corvane {

struct SshEvent {
  enum class Type { Data, Extended, Title, Closed, Monitor, MonitorUnsupported };
  Type type = Type::Data;
  Uuid id;
  std::vector<uint8_t> data;         // Data, Extended
  std::string text;                  // Title: the title; Closed: the reason
  std::optional<uint32_t> exit_code;  // Closed
  nlohmann::ordered_json snapshot;   // Monitor
};

}  // namespace corvane
