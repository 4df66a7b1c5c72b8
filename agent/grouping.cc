#include "agent/grouping.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace {

using Group = EventGroup;

// Identical events, for grouping: the same log, source, id, type and message.
bool Same(const LogEvent& a, const LogEvent& b) {
  return a.id == b.id && a.type == b.type && a.log == b.log && a.source == b.source && a.message == b.message;
}

size_t Hash(const LogEvent& e) {
  std::hash<std::string_view> text;
  size_t h = text(e.message);
  for (size_t part : {text(e.source), text(e.log), static_cast<size_t>(e.id), static_cast<size_t>(e.type)})
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The groups of identical events, in the order of their first event. An open-addressing table finds an
// event's group in one probe or few, with no allocation per group, so grouping stays linear in the events
// however many groups they make; each slot holds part of its group's hash beside the group's number, so
// a probe that misses does not have to look at the group itself.
class Grouping {
 public:
  /// The hash Add takes for `e`.
  static uint64_t HashOf(const LogEvent& e) { return Mixed(Hash(e)); }

  /// Asks the processor to fetch the slot where an event of `hash` starts looking, for an Add a little later:
  /// in a table larger than the caches, waiting for each slot in turn would take most of the grouping's time.
  void PrefetchSlot(uint64_t hash) const {
    if (!slots_.empty()) Prefetch(&slots_[Home(hash)]);
  }

  /// Adds `e`, whose hash is `hash`, to its group or as a new one.
  void Add(const LogEvent& e, uint64_t hash) {
    if (2 * (groups_.size() + 1) > slots_.size()) Grow();
    const uint64_t tag = hash << 32;
    for (size_t at = Home(hash);; at = (at + 1) & (slots_.size() - 1)) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        groups_.push_back({&e, hash, e.count, e.time});
        slots_[at] = tag | groups_.size();
        return;
      }
      if ((slot & ~kNumber) != tag) continue;
      Group& g = groups_[(slot & kNumber) - 1];
      if (Same(*g.event, e)) {
        g.count += e.count;
        g.newest = std::max(g.newest, e.time);
        return;
      }
    }
  }
  std::vector<Group>& groups() { return groups_; }

 private:
  static constexpr uint64_t kNumber = 0xffffffffULL;  // the slot's low half: the group's number + 1

  // The hash spread over all 64 bits, whatever the width of size_t: the table's position comes from its
  // high bits, the tag from its low ones.
  static uint64_t Mixed(size_t hash) { return (static_cast<uint64_t>(hash) | 1) * 0x9e3779b97f4a7c15ULL; }
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash >> (64 - bits_)); }

  // Doubles the table and puts every group in again.
  void Grow() {
    bits_ = slots_.empty() ? 6 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, 0);
    for (size_t i = 0; i < groups_.size(); ++i) {
      size_t at = Home(groups_[i].hash);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = (groups_[i].hash << 32) | (i + 1);
    }
  }

  std::vector<Group> groups_;
  std::vector<uint64_t> slots_;  // 0 for an empty slot, else the tag and the group's number + 1
  int bits_ = 0;                 // the table holds 2^bits_ slots
};

// Puts the groups newest first, ties in the order they have: a stable radix sort on the newest time, one
// pass per byte in which the times differ (two or three for a period of hours), so the cost stays linear
// in the groups. Groups that a log read newest first gives are in order already and stay as they are.
void NewestFirst(std::vector<Group>& groups) {
  auto newer = [](const Group& a, const Group& b) { return a.newest > b.newest; };
  if (std::is_sorted(groups.begin(), groups.end(), newer)) return;
  struct Key {
    uint64_t key;  // grows as the time falls
    size_t group;
  };
  const size_t n = groups.size();
  std::vector<Key> keys(n), spare(n);
  for (size_t i = 0; i < n; ++i)
    keys[i] = {~(static_cast<uint64_t>(groups[i].newest) ^ (uint64_t{1} << 63)), i};
  for (int shift = 0; shift < 64; shift += 8) {
    size_t start[257] = {};
    for (const Key& k : keys) ++start[((k.key >> shift) & 0xff) + 1];
    if (std::find(start + 1, start + 257, n) != start + 257) continue;  // all share this byte
    for (int b = 1; b < 257; ++b) start[b] += start[b - 1];
    for (const Key& k : keys) spare[start[(k.key >> shift) & 0xff]++] = k;
    keys.swap(spare);
  }
  std::vector<Group> sorted;
  sorted.reserve(n);
  for (const Key& k : keys) sorted.push_back(groups[k.group]);
  groups.swap(sorted);
}

}  // namespace

std::vector<EventGroup> GroupEvents(const std::vector<const LogEvent*>& events) {
  std::vector<uint64_t> hashes(events.size());
  for (size_t i = 0; i < events.size(); ++i) hashes[i] = Grouping::HashOf(*events[i]);
  Grouping grouping;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i + kPrefetchAhead < events.size()) grouping.PrefetchSlot(hashes[i + kPrefetchAhead]);
    grouping.Add(*events[i], hashes[i]);
  }
  std::vector<Group>& groups = grouping.groups();
  NewestFirst(groups);
  return std::move(groups);
}
