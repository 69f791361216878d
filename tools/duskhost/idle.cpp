/*
 * Keeps a list ordered by last input and a map from id to list node, so no operation has to search
 * the list. Both change together, and the order holds only while the times passed in never go
 * back.
 */
#include "idle.h"

namespace duskhost {

void IdleQueue::Add(uint64_t id, Clock::time_point at) {
  if (Holds(id)) {
    Touch(id, at);
    return;
  }
  at_[id] = order_.insert(order_.end(), {id, at});
}

void IdleQueue::Touch(uint64_t id, Clock::time_point at) {
  auto found = at_.find(id);
  if (found == at_.end()) return;
  found->second->second = at;
  // splice relinks the node without copying it, so the iterator in at_ stays valid.
  order_.splice(order_.end(), order_, found->second);
}

void IdleQueue::Remove(uint64_t id) {
  auto found = at_.find(id);
  if (found == at_.end()) return;
  order_.erase(found->second);
  at_.erase(found);
}

std::vector<uint64_t> IdleQueue::TakeExpired(Clock::time_point now, Clock::duration limit) {
  std::vector<uint64_t> expired;
  // The first caller within the limit ends the loop, as those behind it are newer.
  while (!order_.empty() && now - order_.front().second > limit) {
    expired.push_back(order_.front().first);
    at_.erase(order_.front().first);
    order_.pop_front();
  }
  return expired;
}

std::optional<IdleQueue::Clock::time_point> IdleQueue::NextDue(Clock::duration limit) const {
  if (order_.empty()) return std::nullopt;
  return order_.front().second + limit;
}

}  // namespace duskhost
