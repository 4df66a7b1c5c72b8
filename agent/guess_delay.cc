#include "agent/guess_delay.h"

#include <algorithm>

bool GuessDelay::MayCompare(uint32_t host, int64_t now) const { return now >= Until(host); }

int64_t GuessDelay::Until(uint32_t host) const {
  auto it = guessers_.find(host);
  return it == guessers_.end() ? 0 : it->second.until;
}

void GuessDelay::Wrong(uint32_t host, int64_t now) {
  for (auto it = guessers_.begin(); it != guessers_.end();)
    it = now - it->second.last >= kGuessMemory ? guessers_.erase(it) : std::next(it);
  if (guessers_.find(host) == guessers_.end() && guessers_.size() >= hosts_) {
    auto first = std::min_element(guessers_.begin(), guessers_.end(),
                                  [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    guessers_.erase(first);
  }
  Guesser& g = guessers_[host];
  g.wrong = std::min(g.wrong + 1, 30);
  int64_t delay = kFirstGuessDelay;
  for (int i = 1; i < g.wrong && delay < kLongestGuessDelay; ++i) delay *= 2;
  g.until = now + std::min(delay, kLongestGuessDelay);
  g.last = now;
}
