#pragma once
// How the engine and the host functions call back into the application.
// The application supplies the implementation; any thread may use it.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/caps/bus.h"
#include "tovel/core/json.h"

namespace tovel::plugins {

class HostServices {
 public:
  virtual ~HostServices() = default;
  virtual std::expected<std::string, std::string> store_read(std::string_view kind) = 0;
  virtual std::expected<std::string, std::string> llm_generate(std::string_view request) = 0;
  virtual void emit(std::string_view plugin_id, const Json& payload) = 0;
  virtual std::expected<void, std::string> notify(std::string_view plugin_id, const Json& request) = 0;
  // (alias, path) pairs the user bound for the plug-in.
  virtual std::vector<std::pair<std::string, std::string>> roots(std::string_view plugin_id) = 0;
  virtual std::expected<Json, std::string> bus_request(std::string_view caller, std::string_view target,
                                                       std::string_view method, const Json& payload) = 0;
  virtual void bus_publish(std::string_view recipient, const caps::BusMessage& message) = 0;
};

}  // namespace tovel::plugins
