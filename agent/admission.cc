#include "agent/admission.h"

#include <algorithm>

Admission::Admission(int cap) : cap_(std::max(1, cap)), share_(std::max(1, cap_ / 2)) {}

int Admission::HeldBy(uint32_t host) const {
  auto it = perHost_.find(host);
  return it == perHost_.end() ? 0 : it->second;
}

AdmissionDecision Admission::Admit(uint64_t id, uint32_t host, int64_t now) {
  AdmissionDecision d;
  const int mine = HeldBy(host);
  const bool full = held_.size() >= static_cast<size_t>(cap_);
  if (full && mine > 0) {
    d.kind = AdmissionDecision::kOverCap;
    return d;
  }
  if (mine >= share_) {
    d.kind = AdmissionDecision::kOverShare;
    return d;
  }
  if (full) {
    // The host holds nothing: a connection old enough to take gives way, of the host holding the most
    // such (the oldest of its connections), so the hosts that hold many pay first.
    const std::pair<const uint64_t, Slot>* oldest = nullptr;
    for (const auto& slot : held_) {
      if (now - slot.second.since < kEvictionAge) continue;
      if (oldest == nullptr || HeldBy(slot.second.host) > HeldBy(oldest->second.host) ||
          (HeldBy(slot.second.host) == HeldBy(oldest->second.host) && slot.second.since < oldest->second.since))
        oldest = &slot;
    }
    if (oldest == nullptr) {
      d.kind = AdmissionDecision::kOverCap;
      return d;
    }
    d.evict = oldest->first;
    d.evictHost = oldest->second.host;
    Release(d.evict);
  }
  held_[id] = Slot{host, now};
  ++perHost_[host];
  return d;
}

void Admission::Release(uint64_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  auto host = perHost_.find(it->second.host);
  if (host != perHost_.end() && --host->second <= 0) perHost_.erase(host);
  held_.erase(it);
}
