#pragma once
// The calling convention of commands: how a body reads its arguments and how
// its result becomes the call's one answer.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app.h"
#include "invocation.h"
#include "tovel/core/api_error.h"

namespace tovel {

// Why a call was refused: the body's ApiError, or one of the plain texts of
// the argument reader (sent as a JSON string).
using Rejection = std::variant<ApiError, std::string>;
using Reply = std::expected<Json, Rejection>;
// The answer of a body that answers raw bytes instead of JSON.
using BytesReply = std::expected<std::vector<std::uint8_t>, Rejection>;

inline std::unexpected<Rejection> reject(ApiError e) { return std::unexpected<Rejection>(std::move(e)); }
inline std::unexpected<Rejection> reject_text(std::string text) {
  return std::unexpected<Rejection>(std::move(text));
}

// How a named argument's JSON value becomes a C++ value; the error is the
// reader's message, which names what was expected.
template <class T>
struct ArgRead;
template <>
struct ArgRead<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) { return read_string(v); }
};
template <>
struct ArgRead<bool> {
  static std::expected<bool, std::string> read(const Json& v) { return read_bool(v); }
};
template <>
struct ArgRead<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Json& v) { return read_u64(v); }
};
template <>
struct ArgRead<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const Json& v) { return read_u32(v); }
};
template <>
struct ArgRead<std::uint8_t> {
  static std::expected<std::uint8_t, std::string> read(const Json& v) { return read_u8(v); }
};
template <>
struct ArgRead<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
template <>
struct ArgRead<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> read(const Json& v);
};
template <>
struct ArgRead<std::vector<std::uint8_t>> {
  static std::expected<std::vector<std::uint8_t>, std::string> read(const Json& v);
};

// A progress channel passed by the interface ("__CHANNEL__:{id}").
class ProgressChannel {
 public:
  ProgressChannel(App* app, std::uint32_t id) : app_(app), id_(id) {}
  std::uint32_t id() const { return id_; }
  void send(const Json& message) const;

 private:
  App* app_;
  std::uint32_t id_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Call {
 public:
  Call(App& app, Invocation inv);
  // A call that is dropped without an answer is answered with an internal
  // error, so the interface never waits forever.
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  App& app() { return app_; }
  const std::string& command() const { return inv_.command; }
  const Invocation& invocation() const { return inv_; }

  // Required named argument: "command {} missing required key {}" when
  // missing, "invalid args `{}` for command `{}`: {}" when of the wrong shape.
  template <class T>
  std::expected<T, Rejection> arg(std::string_view key) const {
    return arg_with<T>(key, &ArgRead<T>::read);
  }
  // Optional: missing or null is absent.
  template <class T>
  std::expected<std::optional<T>, Rejection> opt(std::string_view key) const {
    return opt_with<T>(key, &ArgRead<T>::read);
  }
  template <class T, class F>
  std::expected<T, Rejection> arg_with(std::string_view key, F read) const {
    auto v = lookup(key, /*required=*/true);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected<Rejection>(invalid_args(key, r.error()));
    return std::move(*r);
  }
  template <class T, class F>
  std::expected<std::optional<T>, Rejection> opt_with(std::string_view key, F read) const {
    auto v = lookup(key, /*required=*/false);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = read(**v);
    if (!r) return std::unexpected<Rejection>(invalid_args(key, r.error()));
    return std::optional<T>(std::move(*r));
  }
  std::expected<ProgressChannel, Rejection> channel(std::string_view key = "onProgress") const;
  // The raw body of a raw-body command (nullptr for a JSON payload).
  const RawBody* raw() const { return std::get_if<RawBody>(&inv_.payload); }
  std::optional<std::string> header(std::string_view name) const;

  // A required argument's value where it lies, for a body that only reads it.
  std::expected<const Json*, Rejection> arg_value(std::string_view key) const { return lookup(key, true); }

  void answer(Reply reply);
  void answer_bytes(BytesReply reply);
  // Answers with a text the body already holds as JSON (checked by it), as
  // it is: a large answer is then neither parsed nor printed again.
  void answer_json_text(std::string json_text);
  bool answered() const { return inv_.responder->answered(); }

  std::string invalid_args(std::string_view key, std::string_view why) const;

 private:
  // nullptr: the key is missing (optional arguments only).
  std::expected<const Json*, Rejection> lookup(std::string_view key, bool required) const;

  App& app_;
  Invocation inv_;
};

// Reads the named text arguments in order; the first missing or ill-typed
// one answers.
template <std::size_t N>
std::expected<std::array<std::string, N>, Rejection> text_args(const Call& call, const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = call.arg<std::string>(keys[i]);
    if (!v) return std::unexpected(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

using SyncBody = std::function<Reply(Call&)>;
using BytesBody = std::function<BytesReply(Call&)>;
// A body that answers later through call->answer().
using DeferredBody = std::function<void(std::shared_ptr<Call>)>;

enum class CommandKind {
  Handler,   // answered inside the handler itself
  Sync,      // runs on the calling thread
  Async,     // a task on the asynchronous runtime
  Blocking,  // an asynchronous command whose body blocks: runs on the blocking pool
  // A command whose body waits on the network but whose calls must keep
  // their order: it runs on the blocking pool, never on the calling thread
  // (the window's), and the calls of one such command run one after another
  // in the order they arrived.
  Ordered,
};

}  // namespace tovel
