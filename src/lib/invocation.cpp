/*
 * Makes every answer one-shot: the three public methods exchange the same atomic flag, so when
 * answers race, the first reaches its hook and the others return silently.
 */
#include "invocation.h"

#include "tovel/core/base64.h"

namespace tovel {

void Responder::resolve(std::string json_text) {
  if (answered_.exchange(true)) return;
  on_resolve(std::move(json_text));
}

void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) {
  if (answered_.exchange(true)) return;
  on_resolve_bytes(std::move(bytes));
}

void Responder::on_resolve_bytes(std::vector<std::uint8_t> bytes) {
  // Calls the hook and not resolve(), which would find the flag already set and drop the answer.
  on_resolve(Json(base64_encode(bytes.data(), bytes.size())).dump());
}

void Responder::reject(Json value) {
  if (answered_.exchange(true)) return;
  on_reject(std::move(value));
}

}  // namespace tovel
