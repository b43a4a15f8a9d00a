#pragma once
// One call of the interface, as the desktop framework (or the headless
// driver) hands it to the command handler.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tovel/core/json.h"

namespace tovel {

// The one-shot channel through which a call is answered. Later answers are
// ignored, so every call gets exactly one.
class Responder {
 public:
  virtual ~Responder() = default;
  void resolve(std::string json_text);
  void reject(Json value);
  // A raw byte answer (an ArrayBuffer in the page).
  void resolve_bytes(std::vector<std::uint8_t> bytes);
  bool answered() const { return answered_.load(); }

 protected:
  virtual void on_resolve(std::string json_text) = 0;
  virtual void on_reject(Json value) = 0;
  // Callers that cannot carry bytes get them as a Base64 JSON string.
  virtual void on_resolve_bytes(std::vector<std::uint8_t> bytes);

 private:
  std::atomic<bool> answered_{false};
};

struct RawBody {
  std::vector<std::uint8_t> bytes;
};

struct Invocation {
  std::string command;
  std::variant<Json, RawBody> payload = Json::object();
  std::map<std::string, std::string> headers;  // lower-case names
  std::string webview;                         // label of the calling webview
  bool webview_is_window = true;
  std::shared_ptr<Responder> responder;
};

}  // namespace tovel
