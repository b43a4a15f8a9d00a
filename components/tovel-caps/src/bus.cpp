/*
 * Passes messages and dataset offers between named participants, all in memory under one mutex.
 * Publishing copies a message into a separate queue per subscriber, and polling empties the
 * caller's queue. Offers are kept apart from the queues, keyed by participant and dataset id, and
 * stay available after being pulled.
 */
#include "tovel/caps/bus.h"

namespace tovel::caps {

Json to_json(const BusMessage& m) {
  Json j = Json::object();
  j["topic"] = m.topic;
  j["from"] = m.from;
  j["payload"] = m.payload;
  return j;
}

std::vector<std::string> Bus::publish(std::string_view from, std::string_view topic, const Json& payload) {
  std::lock_guard lock(mu_);
  std::vector<std::string> to;
  auto it = topics_.find(topic);
  if (it == topics_.end()) return to;
  // The sender never receives its own message, and the returned names are exactly the participants
  // that had one queued. Past kBusQueueLimit a queue loses its oldest messages, so a slow reader
  // misses history without blocking the publisher.
  for (const auto& sub : it->second) {  // std::set: ascending byte order
    if (sub == from) continue;
    auto& q = queues_[sub];
    q.push_back(BusMessage{std::string(topic), std::string(from), payload});
    while (q.size() > kBusQueueLimit) q.pop_front();
    to.push_back(sub);
  }
  return to;
}

void Bus::subscribe(std::string_view participant, std::string_view topic) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::set<std::string>{}).first;
  it->second.emplace(participant);
}

// Messages already queued stay there for the next poll; only later publishes are affected.
void Bus::unsubscribe(std::string_view participant, std::string_view topic) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  it->second.erase(std::string(participant));
  if (it->second.empty()) topics_.erase(it);
}

std::vector<BusMessage> Bus::poll(std::string_view participant) {
  std::lock_guard lock(mu_);
  std::vector<BusMessage> out;
  auto it = queues_.find(participant);
  if (it == queues_.end()) return out;
  // Moving leaves hollow messages behind, so the clear that follows is needed to keep the next
  // poll from returning them.
  out.assign(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
  it->second.clear();
  return out;
}

void Bus::offer(std::string_view participant, std::string_view dataset_id, std::string blob_id, Json meta) {
  std::lock_guard lock(mu_);
  // A second offer with the same key replaces the first.
  offers_[{std::string(participant), std::string(dataset_id)}] = BusDataset{std::move(blob_id), std::move(meta)};
}

std::optional<BusDataset> Bus::pull(std::string_view source, std::string_view dataset_id) const {
  std::lock_guard lock(mu_);
  auto it = offers_.find({std::string(source), std::string(dataset_id)});
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

void Bus::remove_participant(std::string_view participant) {
  std::lock_guard lock(mu_);
  for (auto it = topics_.begin(); it != topics_.end();) {
    it->second.erase(std::string(participant));
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = it->second.empty() ? topics_.erase(it) : std::next(it);
  }
  if (auto q = queues_.find(participant); q != queues_.end()) queues_.erase(q);
  for (auto it = offers_.begin(); it != offers_.end();) {
    it = it->first.first == participant ? offers_.erase(it) : std::next(it);
  }
}

}  // namespace tovel::caps
