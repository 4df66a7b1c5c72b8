#include "agent/channel_reader.h"

#include <map>

#include "agent/channel_values.h"
#include "agent/event_record.h"
#include "agent/message_text.h"

namespace {

// The first buffers of a read, grown to the size the API asks for; beyond the largest, the size asked for
// is not believed.
constexpr uint32_t kFirstRenderBytes = 2048;
constexpr uint32_t kMaxRenderBytes = 1 << 24;
constexpr uint32_t kFirstMessageChars = 1024;
constexpr uint32_t kMaxMessageChars = 1 << 23;

// The query reaches this much further back than the period: the service's clock is read at the query, a
// little after the agent's; the events of that margin are dropped by the agent's own bound.
constexpr int64_t kQueryMarginSeconds = 60;

// The standard keywords of security audits.
constexpr uint64_t kKeywordAuditFailure = 0x0010000000000000;
constexpr uint64_t kKeywordAuditSuccess = 0x0020000000000000;

std::string Code(ChannelApi& api, uint32_t code) {
  const std::string system = FitMessage(api.ErrorText(code));
  return system.empty() ? "error " + std::to_string(code) : system;
}

bool SameAsciiLetters(char a, char b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

bool Watched(const AgentRequest& request, const std::string& log) {
  return (log == "application" && request.application) || (log == "system" && request.system) ||
         (log == "security" && request.security);
}

// The read of the channels of one answer: the buffers and the providers' metadata are shared by all.
class ChannelRead {
 public:
  ChannelRead(ChannelApi& api, int64_t now, int period, const EventRules& rules)
      : api_(api), now_(now), period_(period), rules_(rules) {}

  void Channel(const ChannelSetting& channel, std::vector<LogEvent>& events, std::vector<std::string>& problems) {
    channel_ = &channel;
    uint32_t error = 0;
    const EvtHandle result = api_.Query(Utf16FromUtf8(channel.name), PeriodQuery(period_),
                                        kEvtQueryChannelPath | kEvtQueryReverseDirection, error);
    if (!result) {
      if (error == kErrorEvtChannelNotFound) {
        problems.push_back("the channel " + channel.name + " does not exist here");
      } else {
        problems.push_back("the channel " + channel.name + " could not be read: " +
                           (error == 0 ? "the Event Log API gave no reason" : Code(api_, error)));
      }
      return;
    }
    std::vector<LogEvent> read;
    std::string problem;
    const bool whole = Events(result, read, problem);
    events.insert(events.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    if (!whole) problems.push_back(problem);
    Close(result, problems);
  }

  // Closes the providers' metadata opened for the messages.
  void Finish(std::vector<std::string>& problems) {
    for (const auto& publisher : publishers_)
      if (publisher.second) Close(publisher.second, problems);
    publishers_.clear();
  }

 private:
  // The events of the open query, batch by batch: true at their end, false with a text in `problem`.
  bool Events(EvtHandle result, std::vector<LogEvent>& events, std::string& problem) {
    EvtHandle batch[kChannelBatch];
    for (;;) {
      uint32_t returned = 0;
      const uint32_t code = api_.Next(result, kChannelBatch, batch, returned);
      if (code == kErrorNoMoreItems) return true;
      if (code != 0) {
        problem = "reading the channel " + channel_->name + " failed: " + Code(api_, code);
        return false;
      }
      if (returned == 0) return true;
      if (returned > kChannelBatch) {
        problem = "reading the channel " + channel_->name + " failed: " + std::to_string(returned) +
                  " events returned for " + std::to_string(kChannelBatch) + " asked";
        return false;
      }
      // Every handle of the batch is closed, those after a failure too.
      bool ok = true;
      for (uint32_t i = 0; i < returned; ++i) {
        if (ok) ok = Event(batch[i], events, problem);
        const uint32_t closed = api_.Close(batch[i]);
        if (closed != 0 && ok) {
          problem = "reading the channel " + channel_->name + " failed: closing an event: " + Code(api_, closed);
          ok = false;
        }
      }
      if (!ok) return false;
    }
  }

  // One event: its system values first, then, for an event in the period that the rules keep, its message.
  bool Event(EvtHandle handle, std::vector<LogEvent>& events, std::string& problem) {
    uint32_t count = 0;
    std::string why;
    const uint32_t code = Render(RenderValues::kSystem, handle, system_, count, why);
    SystemValues values;
    if (code != 0 || !DecodeSystemValues(Values(system_), count, values, why)) {
      problem = "reading the channel " + channel_->name + " stopped at an event it cannot read: " +
                (why.empty() ? Code(api_, code) : why);
      return false;
    }
    LogEvent event;
    event.time = SecondsFromFileTime(values.timeCreated);
    if (!InPeriod(event.time, now_, period_)) return true;  // within the query's margin
    event.log = channel_->log;
    event.source = ChannelSource(Utf8FromUtf16(values.provider), channel_->name);
    event.id = ShownEventId(static_cast<uint32_t>(values.qualifiers) << 16 | values.eventId);
    event.type = ChannelEventType(values.level, values.keywords);
    // The rules decide on the log, source, id and type first; the message is formatted, while the event's
    // handle is open, only for an event kept or for a rule that looks at it.
    bool formatted = false;
    const auto message = [&]() -> const std::string& {
      event.message = Message(handle, values.provider, event.id);
      formatted = true;
      return event.message;
    };
    const int rule = MatchRule(rules_, event, message);
    if (rule >= 0 && !ApplyRule(rules_.rules[static_cast<size_t>(rule)], event)) return true;
    if (!formatted) message();
    events.push_back(std::move(event));
    return true;
  }

  // The event's message as its provider words it; where there is none here, its own data joined, as the
  // classic read gives a record's strings.
  std::string Message(EvtHandle event, const std::u16string& provider, uint32_t shownId) {
    std::string text;
    if (Formatted(Publisher(provider), event, text)) return text;
    std::vector<std::string> inserts;
    uint32_t count = 0;
    std::string why;
    if (Render(RenderValues::kUser, event, user_, count, why) == 0) {
      const EvtValue* values = Values(user_);
      for (uint32_t i = 0; i < count; ++i) inserts.push_back(ValueText(values[i]));
    }
    return EventMessage(nullptr, inserts, nullptr, shownId);
  }

  // The provider's metadata, opened once per answer; 0 where it has none here.
  EvtHandle Publisher(const std::u16string& provider) {
    if (provider.empty()) return 0;
    auto found = publishers_.find(provider);
    if (found == publishers_.end()) {
      uint32_t error = 0;
      found = publishers_.emplace(provider, api_.OpenPublisher(provider, error)).first;
    }
    return found->second;
  }

  // EvtFormatMessage into the message buffer, grown once to the size asked for: true with the text (a text
  // with inserts it could not fill in included) in `text`, false when there is no text.
  bool Formatted(EvtHandle publisher, EvtHandle event, std::string& text) {
    if (message_.empty()) message_.resize(kFirstMessageChars);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const uint32_t size = static_cast<uint32_t>(message_.size());
      uint32_t used = 0;
      const uint32_t code = api_.FormatMessage(publisher, event, size, &message_[0], used);
      if (code == kErrorInsufficientBuffer && used > size && used <= kMaxMessageChars) {
        message_.resize(used);
        continue;
      }
      if ((code != 0 && code != kErrorEvtUnresolvedValueInsert && code != kErrorEvtUnresolvedParameterInsert) ||
          used == 0 || used > size)
        return false;
      std::u16string wide(message_.data(), used - 1);
      wide.resize(wide.find(u'\0') == std::u16string::npos ? wide.size() : wide.find(u'\0'));
      text = Utf8FromUtf16(wide);
      CutMessage(text);
      text = FitMessage(text);
      return !text.empty();
    }
    return false;
  }

  // EvtRender into `buffer`, grown once to the size asked for: 0 with the values' number in `count`, or the
  // error code (with `why` set where the sizes given cannot be right).
  uint32_t Render(RenderValues which, EvtHandle event, std::vector<EvtValue>& buffer, uint32_t& count,
                  std::string& why) {
    if (buffer.empty()) buffer.resize(kFirstRenderBytes / sizeof(EvtValue));
    for (int attempt = 0; attempt < 2; ++attempt) {
      const uint32_t size = static_cast<uint32_t>(buffer.size() * sizeof(EvtValue));
      uint32_t used = 0;
      count = 0;
      const uint32_t code = api_.Render(which, event, size, buffer.data(), used, count);
      if (code == 0) {
        if (used > size || count > used / sizeof(EvtValue)) {
          why = std::to_string(count) + " values in " + std::to_string(used) + " bytes rendered into " +
                std::to_string(size);
          return kErrorInsufficientBuffer;
        }
        return 0;
      }
      if (code != kErrorInsufficientBuffer) return code;
      if (used <= size || used > kMaxRenderBytes) {
        why = "a render of " + std::to_string(used) + " bytes asked for, with " + std::to_string(size) + " given";
        return code;
      }
      buffer.resize((used + sizeof(EvtValue) - 1) / sizeof(EvtValue));
    }
    why = "a render asked for more than the size it asked for before";
    return kErrorInsufficientBuffer;
  }

  static const EvtValue* Values(const std::vector<EvtValue>& buffer) { return buffer.data(); }

  void Close(EvtHandle handle, std::vector<std::string>& problems) {
    const uint32_t closed = api_.Close(handle);
    if (closed != 0) problems.push_back("closing an Event Log API handle failed: " + Code(api_, closed));
  }

  ChannelApi& api_;
  const int64_t now_;
  const int period_;
  const EventRules& rules_;
  const ChannelSetting* channel_ = nullptr;
  std::vector<EvtValue> system_, user_;  // EvtValues and the strings after them
  std::u16string message_;
  std::map<std::u16string, EvtHandle> publishers_;
};

}  // namespace

std::string ChannelApi::ErrorText(uint32_t) { return {}; }

std::u16string PeriodQuery(int period) {
  const int64_t milliseconds = (static_cast<int64_t>(period > 0 ? period : 0) * 60 + kQueryMarginSeconds) * 1000;
  const std::string query = "*[System[TimeCreated[timediff(@SystemTime) <= " + std::to_string(milliseconds) + "]]]";
  return std::u16string(query.begin(), query.end());
}

int ChannelEventType(uint8_t level, uint64_t keywords) {
  // Audits carry level 0 (or 4), so their keywords come first.
  if (keywords & kKeywordAuditFailure) return kAuditFailure;
  if (keywords & kKeywordAuditSuccess) return kAuditSuccess;
  switch (level) {
    case 1:
    case 2: return kError;
    case 3: return kWarning;
    default: return kInformation;  // 4 information, 5 verbose, 0 none, and a provider's own levels
  }
}

std::string ChannelSource(const std::string& provider, const std::string& channel) {
  if (provider.empty()) return channel;
  bool prefix = channel.size() > provider.size() && channel[provider.size()] == '/';
  for (size_t i = 0; prefix && i < provider.size(); ++i) prefix = SameAsciiLetters(provider[i], channel[i]);
  return prefix ? channel : provider + " (" + channel + ")";
}

void ReadWatchedChannels(ChannelApi& api, const std::vector<ChannelSetting>& channels, const AgentRequest& request,
                         int64_t now, std::vector<LogEvent>& events, std::vector<std::string>& problems,
                         const EventRules& rules) {
  ChannelRead read(api, now, request.period, rules);
  for (const ChannelSetting& channel : channels)
    if (Watched(request, channel.log)) read.Channel(channel, events, problems);
  read.Finish(problems);
}
