/*
 * Reads the arguments of one command call and sends its answer through the responder. The readers
 * and lookups report bad input as an error value, not by throwing. Results leave as JSON text or
 * bytes and errors as rejections; a call destroyed without an answer rejects itself, so its caller
 * is not left waiting.
 */
#include "command.h"

#include <charconv>

namespace tovel {

std::expected<std::vector<std::string>, std::string> ArgRead<std::vector<std::string>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_string(e);
    // The first element that is not a string ends the read with its error, so a partial list is
    // not returned.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> ArgRead<std::vector<std::uint8_t>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = read_u8(e);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

void ProgressChannel::send(const Json& message) const {
  try {
    app_->events().channel_send(id_, message);
  } catch (...) {
  }
}

Call::Call(App& app, Invocation inv) : app_(app), inv_(std::move(inv)) {}

Call::~Call() {
  if (!inv_.responder->answered()) {
    inv_.responder->reject(serialize_api_error(internal_error(inv_.command + ": the command ended without an answer")));
  }
}

std::string Call::invalid_args(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + std::string(why);
}

// An optional key that is absent gives a successful result holding a null pointer, so callers must
// test both. A payload that is not an object counts as having no keys, while a key whose value is
// JSON null counts as found. The pointer leads into the payload and is valid only as long as the
// call.
std::expected<const Json*, Rejection> Call::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<RawBody>(inv_.payload)) {
    return std::unexpected<Rejection>("command " + inv_.command + " expected a value for key " + std::string(key) +
                                      " but the IPC call used a bytes payload");
  }
  const Json& p = std::get<Json>(inv_.payload);
  const Json* found = nullptr;
  if (p.is_object()) {
    auto it = p.find(std::string(key));
    if (it != p.end()) found = &*it;
  }
  if (found == nullptr && required) {
    return std::unexpected<Rejection>("command " + inv_.command + " missing required key " + std::string(key));
  }
  return found;
}

std::expected<ProgressChannel, Rejection> Call::channel(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  auto bad = [&]() -> std::unexpected<Rejection> {
    std::string shown = j.is_string() ? j.get<std::string>() : j.dump();
    return std::unexpected<Rejection>("invalid channel value `" + shown + "`, expected a string in the `" +
                                      std::string(kChannelPrefix) + "ID` format");
  };
  if (!j.is_string()) return bad();
  const auto& s = j.get_ref<const std::string&>();
  if (!s.starts_with(kChannelPrefix)) return bad();
  std::string_view digits = std::string_view(s).substr(kChannelPrefix.size());
  std::uint32_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character that is not a digit, so ptr must have reached the end:
  // after the prefix, 12 is accepted, 12x is not, and 4294967296 fails because it does not fit 32
  // bits.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return bad();
  return ProgressChannel(&app_, id);
}

std::optional<std::string> Call::header(std::string_view name) const {
  // The name is lowered before the search, so only headers stored under lower-case keys are found.
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = inv_.headers.find(lower);
  if (it == inv_.headers.end()) return std::nullopt;
  return it->second;
}

void Call::answer_bytes(BytesReply reply) {
  if (reply) {
    inv_.responder->resolve_bytes(std::move(*reply));
    return;
  }
  answer(std::unexpected(std::move(reply.error())));
}

// The text is passed on without being parsed, so it must already be valid JSON.
void Call::answer_json_text(std::string json_text) { inv_.responder->resolve(std::move(json_text)); }

void Call::answer(Reply reply) {
  auto& r = *inv_.responder;
  if (reply) {
    // Serialising can fail too; the call is then rejected with that error, so it still gets an
    // answer.
    auto text = to_compact(*reply);
    if (text) {
      r.resolve(std::move(*text));
    } else {
      r.reject(Json(text.error()));
    }
    return;
  }
  if (auto* e = std::get_if<ApiError>(&reply.error())) {
    r.reject(serialize_api_error(*e));
  } else {
    r.reject(Json(std::get<std::string>(reply.error())));
  }
}

}  // namespace tovel
