#include "invocation.h"

namespace tovel {

void Responder::resolve(std::string json_text) {
  if (answered_.exchange(true)) return;
  on_resolve(std::move(json_text));
}

void Responder::reject(Json value) {
  if (answered_.exchange(true)) return;
  on_reject(std::move(value));
}

}  // namespace tovel
