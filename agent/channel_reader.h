// Reading the event-log channels that agent.conf names (the Applications and Services Logs) through a
// narrow interface to the Windows Event Log API: a query bounded to the period, its events in batches, their
// system values, and their messages as the providers word them.
#ifndef EVENTLOG_AGENT_CHANNEL_READER_H_
#define EVENTLOG_AGENT_CHANNEL_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/log_reader.h"
#include "agent/request.h"
#include "agent/rules.h"
#include "agent/settings.h"

/// The Win32 and Event Log error codes the channel read and its fixtures give or tell apart, beside
/// log_reader.h's.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorEvtInvalidQuery = 15001;
constexpr uint32_t kErrorEvtPublisherMetadataNotFound = 15002;
constexpr uint32_t kErrorEvtChannelNotFound = 15007;
constexpr uint32_t kErrorEvtMessageNotFound = 15027;
constexpr uint32_t kErrorEvtUnresolvedValueInsert = 15029;
constexpr uint32_t kErrorEvtUnresolvedParameterInsert = 15030;

/// EvtQuery's flags: the path is a channel's name; the events newest first or oldest first.
constexpr uint32_t kEvtQueryChannelPath = 0x1;
constexpr uint32_t kEvtQueryForwardDirection = 0x100;
constexpr uint32_t kEvtQueryReverseDirection = 0x200;

/// The events EvtNext is asked for at once.
constexpr uint32_t kChannelBatch = 64;

/// An Event Log API handle (EVT_HANDLE); 0 is none.
using EvtHandle = uintptr_t;

/// Which values EvtRender renders: the system's (EvtRenderContextSystem) or the event's own data
/// (EvtRenderContextUser).
enum class RenderValues { kSystem, kUser };

/// The Event Log API's calls the channel read makes, as the wevtapi functions make them. The Windows agent
/// puts the real API behind it; tests, benchmarks and the fixture build put channels of their own there.
class ChannelApi {
 public:
  virtual ~ChannelApi() = default;
  /// EvtQuery(NULL, channel, query, flags): the result's handle, or 0 with the error code in `error` (0
  /// when the call gave none).
  virtual EvtHandle Query(const std::u16string& channel, const std::u16string& query, uint32_t flags,
                          uint32_t& error) = 0;
  /// EvtNext: the handles of up to `size` further events into `events`, their number in `returned`: 0, or
  /// the error code (kErrorNoMoreItems after the last).
  virtual uint32_t Next(EvtHandle result, uint32_t size, EvtHandle* events, uint32_t& returned) = 0;
  /// EvtRender of the event's values into `size` bytes at `buffer` (aligned for EvtValue) as EvtValues, the
  /// strings they point to after them: 0 with the bytes used in `used` and the values in `count`, or the
  /// error code (kErrorInsufficientBuffer with the bytes needed in `used`).
  virtual uint32_t Render(RenderValues values, EvtHandle event, uint32_t size, void* buffer, uint32_t& used,
                          uint32_t& count) = 0;
  /// EvtOpenPublisherMetadata for the provider: its handle, or 0 with the error code in `error`.
  virtual EvtHandle OpenPublisher(const std::u16string& provider, uint32_t& error) = 0;
  /// EvtFormatMessage of the event's message (EvtFormatMessageEvent) with the provider's metadata (0: with
  /// what a forwarded event carries) into `size` characters: 0 with the characters written, its final zero
  /// included, in `used`, or the error code (kErrorInsufficientBuffer with the characters needed in `used`;
  /// kErrorEvtUnresolvedValueInsert and kErrorEvtUnresolvedParameterInsert with the text written as well).
  virtual uint32_t FormatMessage(EvtHandle publisher, EvtHandle event, uint32_t size, char16_t* buffer,
                                 uint32_t& used) = 0;
  /// EvtClose: 0, or the error code.
  virtual uint32_t Close(EvtHandle handle) = 0;
  /// The system's text for an error code, naming the code; empty when there is none.
  virtual std::string ErrorText(uint32_t code);
};

/// The query for the events of the `period` minutes before the service's clock, with a minute more for
/// the time between the agent's clock read and the query: "*[System[TimeCreated[timediff(@SystemTime) <=
/// N]]]", N in milliseconds.
std::u16string PeriodQuery(int period);

/// The reply's type for an event's level and keywords: audit failure and audit success by their keywords,
/// then levels 1 (critical) and 2 error, 3 warning, any other (information, verbose, none) information.
int ChannelEventType(uint8_t level, uint64_t keywords);

/// The source the reply shows for an event of `provider` read from `channel`: the channel's name where it
/// starts with the provider's ("Microsoft-Windows-PowerShell/Operational"), else "provider (channel)".
std::string ChannelSource(const std::string& provider, const std::string& channel);

/// Reads the channels whose log `request` watches, in their order, appending their events within the
/// period before `now` (each counted under its channel's log) as `rules` leave them: an event is decided
/// by its log, source, id and type before its message is formatted, which a rule ignoring it saves, unless
/// the rule looks at the message. A channel that does not exist or cannot be read adds a text naming it to
/// `problems`, which no rule touches.
void ReadWatchedChannels(ChannelApi& api, const std::vector<ChannelSetting>& channels, const AgentRequest& request,
                         int64_t now, std::vector<LogEvent>& events, std::vector<std::string>& problems,
                         const EventRules& rules = EventRules());

#endif  // EVENTLOG_AGENT_CHANNEL_READER_H_
