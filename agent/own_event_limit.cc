#include "agent/own_event_limit.h"

namespace {

LimitedEvent Summary(const std::pair<int, uint32_t>& key, int held, const std::string& detail) {
  LimitedEvent e;
  e.kind = key.first;
  e.host = key.second;
  e.more = held;
  e.detail = detail;
  return e;
}

}  // namespace

OwnEventLimit::OwnEventLimit(int64_t window, size_t hosts) : window_(window), hosts_(hosts) {}

std::vector<LimitedEvent> OwnEventLimit::Note(int kind, uint32_t host, const std::string& detail, int64_t now) {
  std::vector<LimitedEvent> out;
  std::pair<int, uint32_t> key{kind, host};
  auto it = entries_.find(key);
  // A host the table has no room for is counted with the others, so the table, and the log, stay bounded.
  if (it == entries_.end() && entries_.size() >= hosts_) it = entries_.find(key = {kind, kOtherHosts});
  if (it != entries_.end() && now >= it->second.end) {
    // Its minute has ended and no tick has summed it up yet: the summary first, and this event starts the
    // next minute as one held back, so the log still gets at most one event a minute.
    Entry& e = it->second;
    if (e.held > 0) {
      out.push_back(Summary(key, e.held, e.detail));
      e.end = now + window_;
      e.held = 1;
      e.detail = detail;
      return out;
    }
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    Entry& e = entries_[key];
    e.end = now + window_;
    LimitedEvent first;
    first.kind = kind;
    first.host = host;
    first.detail = detail;
    out.push_back(first);
    return out;
  }
  ++it->second.held;
  it->second.detail = detail;
  return out;
}

std::vector<LimitedEvent> OwnEventLimit::Due(int64_t now) {
  std::vector<LimitedEvent> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now < e.end) {
      ++it;
    } else if (e.held > 0) {
      // Events still coming are summed up minute by minute.
      out.push_back(Summary(it->first, e.held, e.detail));
      e.held = 0;
      e.end = now + window_;
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  return out;
}

std::vector<LimitedEvent> OwnEventLimit::Flush() {
  std::vector<LimitedEvent> out;
  for (const auto& [key, e] : entries_)
    if (e.held > 0) out.push_back(Summary(key, e.held, e.detail));
  entries_.clear();
  return out;
}
