#pragma once
// The message bus between chips (and their web parts): topics with
// subscribers, one bounded queue per participant, dataset offers. One lock
// guards all of it; nothing is stored on disk.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/json.h"

namespace tovel::caps {

struct BusMessage {
  std::string topic;
  std::string from;
  Json payload;
};
Json to_json(const BusMessage& m);

struct BusDataset {
  std::string blob_id;
  Json meta;
};

inline constexpr std::size_t kBusQueueLimit = 256;

class Bus {
 public:
  // Queues the message for every subscriber but the sender; the recipients
  // in ascending byte order. A full queue drops its oldest messages.
  std::vector<std::string> publish(std::string_view from, std::string_view topic, const Json& payload);
  void subscribe(std::string_view participant, std::string_view topic);
  void unsubscribe(std::string_view participant, std::string_view topic);
  // The participant's whole queue, in arrival order, leaving it empty.
  std::vector<BusMessage> poll(std::string_view participant);
  void offer(std::string_view participant, std::string_view dataset_id, std::string blob_id, Json meta);
  std::optional<BusDataset> pull(std::string_view source, std::string_view dataset_id) const;
  // Subscriptions, queue and offers of the participant go.
  void remove_participant(std::string_view participant);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> topics_;
  std::map<std::string, std::deque<BusMessage>, std::less<>> queues_;
  std::map<std::pair<std::string, std::string>, BusDataset> offers_;
};

}  // namespace tovel::caps
