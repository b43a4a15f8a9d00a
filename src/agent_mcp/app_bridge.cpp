/*
 * Turns an event sent to the interface into a blocking call: the caller parks a slot under a fresh
 * id, emits the event and sleeps on the slot until a reply fills it or the deadline passes.
 * pending_mu guards the map of slots and a slot's own mutex guards its outcome; the two are not
 * held together.
 */
#include "app_bridge.h"

#include "tovel/core/ids.h"

namespace tovel {

// Finds and removes under one lock, so of two replies quoting the same id the second gets null.
std::shared_ptr<BridgeReplySlot> take_pending_reply(McpState& st, const std::string& request_id) {
  std::lock_guard lock(st.pending_mu);
  auto it = st.pending_replies.find(request_id);
  if (it == st.pending_replies.end()) return nullptr;
  auto slot = std::move(it->second);
  st.pending_replies.erase(it);
  return slot;
}

std::expected<Json, std::string> mcp_bridge_request(App& app, McpState& st, const std::string& op,
                                                    const Json& payload) {
  const std::string id = new_uuid();
  auto slot = std::make_shared<BridgeReplySlot>();
  {
    // The slot goes in before the event goes out, or a quick reply would find nothing to fill and
    // be dropped.
    std::lock_guard lock(st.pending_mu);
    st.pending_replies[id] = slot;
  }
  Json event = to_json(EngineEvent{ev::AppBridgeRequest{id, op, payload}});
  try {
    // Only the main window runs chips' handlers; chip windows never see other
    // chips' action arguments.
    app.events().emit_to(kBridgeWebview, kEngineEventName, event);
  } catch (...) {
  }
  const auto deadline = std::chrono::steady_clock::now() + st.bridge_timeout;
  std::optional<std::expected<Json, std::string>> outcome;
  {
    std::unique_lock lock(slot->mu);
    if (slot->cv.wait_until(lock, deadline, [&] { return slot->filled; })) outcome = std::move(slot->outcome);
  }
  (void)take_pending_reply(st, id);
  if (!outcome) return std::unexpected(std::string(kBridgeNoAnswer));
  return std::move(*outcome);
}

void deliver_bridge_reply(McpState& st, const std::string& request_id, std::optional<Json> ok,
                          std::optional<std::string> error) {
  auto slot = take_pending_reply(st, request_id);
  if (!slot) return;
  {
    std::lock_guard lock(slot->mu);
    if (slot->filled) return;
    slot->filled = true;
    if (error) {
      slot->outcome = std::unexpected(std::move(*error));
    } else {
      slot->outcome = ok ? std::move(*ok) : Json(nullptr);
    }
  }
  // Notified after the slot's lock is released, so the woken waiter can take it at once.
  slot->cv.notify_all();
}

}  // namespace tovel
