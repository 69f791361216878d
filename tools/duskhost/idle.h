// The front door's menu callers in the order of their last input, oldest first, so that
// who has been idle too long is found at the front alone: adding, touching and removing a
// caller cost the same with a thousand callers as with one.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace duskhost {

class IdleQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // The caller (by id) is in the menus from at on; one already there counts as touched.
  void Add(uint64_t id, Clock::time_point at);
  // Input from the caller at at (the latest time yet): nothing when it is not in the queue.
  void Touch(uint64_t id, Clock::time_point at);
  void Remove(uint64_t id);
  bool Holds(uint64_t id) const { return at_.count(id) > 0; }
  // The callers idle for longer than limit at now, oldest first, taken off the queue.
  std::vector<uint64_t> TakeExpired(Clock::time_point now, Clock::duration limit);
  // When the oldest caller's idleness will be over the limit; none when the queue is empty.
  std::optional<Clock::time_point> NextDue(Clock::duration limit) const;

 private:
  using Entry = std::pair<uint64_t, Clock::time_point>;
  std::list<Entry> order_;  // oldest input first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> at_;
};

}  // namespace duskhost
