// An event's values as the Windows Event Log API renders them (EvtRender into EVT_VARIANTs): the system
// values the reply takes (provider, id, qualifiers, level, keywords, time, channel) and the event's own data
// as text for a message the provider has no text for.
#ifndef EVENTLOG_AGENT_CHANNEL_VALUES_H_
#define EVENTLOG_AGENT_CHANNEL_VALUES_H_

#include <cstdint>
#include <string>

/// The value types (EVT_VARIANT_TYPE) by their codes.
enum EvtType : uint32_t {
  kEvtNull = 0,
  kEvtString = 1,
  kEvtAnsiString = 2,
  kEvtSByte = 3,
  kEvtByte = 4,
  kEvtInt16 = 5,
  kEvtUInt16 = 6,
  kEvtInt32 = 7,
  kEvtUInt32 = 8,
  kEvtInt64 = 9,
  kEvtUInt64 = 10,
  kEvtSingle = 11,
  kEvtDouble = 12,
  kEvtBoolean = 13,
  kEvtBinary = 14,
  kEvtGuid = 15,
  kEvtSizeT = 16,
  kEvtFileTime = 17,
  kEvtSysTime = 18,
  kEvtSid = 19,
  kEvtHexInt32 = 20,
  kEvtHexInt64 = 21,
};
/// The flag of an array type (EVT_VARIANT_TYPE_ARRAY) and the mask of its element's type.
constexpr uint32_t kEvtArray = 128;
constexpr uint32_t kEvtTypeMask = 0x7F;

/// One rendered value, laid out as EVT_VARIANT on 64-bit Windows: 8 bytes of the value or of a pointer to
/// it (into the render's buffer), the number of an array's elements (a binary value's bytes), the type.
struct EvtValue {
  unsigned char value[8];
  uint32_t count;
  uint32_t type;
};
static_assert(sizeof(EvtValue) == 16, "EvtValue has EVT_VARIANT's size");

/// The places of the system values in a render of the system context (EVT_SYSTEM_PROPERTY_ID).
enum SystemValue {
  kSystemProvider = 0,
  kSystemEventId = 2,
  kSystemQualifiers = 3,
  kSystemLevel = 4,
  kSystemKeywords = 7,
  kSystemTimeCreated = 8,
  kSystemChannel = 14,
  kSystemValueCount = 18,
};

/// What the reply takes from an event's system values.
struct SystemValues {
  std::u16string provider;  ///< empty when the event has none
  std::u16string channel;
  uint16_t eventId = 0;
  bool hasQualifiers = false;  ///< set for events of classic sources
  uint16_t qualifiers = 0;
  uint8_t level = 0;      ///< 0 also when the event has none
  uint64_t keywords = 0;
  uint64_t timeCreated = 0;  ///< FILETIME: 100 ns since 1601-01-01 UTC
};

/// Reads a system render of `count` values; false with the reason in `error` when there are too few or a
/// value has a type the API does not give it.
bool DecodeSystemValues(const EvtValue* values, uint32_t count, SystemValues& system, std::string& error);

/// A FILETIME as whole seconds since 1970-01-01 UTC, rounded down.
int64_t SecondsFromFileTime(uint64_t fileTime);
/// Seconds since 1970-01-01 UTC as a FILETIME.
uint64_t FileTimeFromSeconds(int64_t seconds);

/// One value as text, as the event viewer's details show it: a string as it is, numbers in decimal, the hex
/// types as 0x..., a GUID in braces, a SID as S-1-..., times in ISO 8601 UTC, bytes in hex, an array's
/// elements joined by ", ", nothing for none.
std::string ValueText(const EvtValue& value);

#endif  // EVENTLOG_AGENT_CHANNEL_VALUES_H_
