#include "agent/channel_values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agent/message_text.h"

// The values hold 64-bit Windows's pointers: 8 bytes, little-endian, as on the x86-64 Linux of the tests.
static_assert(sizeof(void*) == 8, "EVT_VARIANT as 64-bit Windows lays it out");

namespace {

// The longest string read through a value's pointer; a string without its end is cut there.
constexpr size_t kMaxValueString = 1 << 20;
// The most bytes of a binary value shown, and the most elements of an array.
constexpr uint32_t kMaxBinaryShown = 4096;
constexpr uint32_t kMaxElementsShown = 1024;

// FILETIME's seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;
constexpr uint64_t kTicksPerSecond = 10000000;

template <class T>
T Load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

const unsigned char* Pointer(const unsigned char* bytes) { return Load<const unsigned char*>(bytes); }

std::u16string WideString(const unsigned char* pointer) {
  std::u16string text;
  if (!pointer) return text;
  for (size_t i = 0; i < kMaxValueString; ++i) {
    const char16_t c = Load<char16_t>(pointer + 2 * i);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::string AnsiString(const unsigned char* pointer) {
  std::string text;
  if (!pointer) return text;
  for (size_t i = 0; i < kMaxValueString && pointer[i] != 0; ++i) text.push_back(static_cast<char>(pointer[i]));
  return text;
}

const char* TypeName(uint32_t type) {
  static const char* const names[] = {"Null",   "String", "AnsiString", "SByte",   "Byte",     "Int16",
                                      "UInt16", "Int32",  "UInt32",     "Int64",   "UInt64",   "Single",
                                      "Double", "Boolean", "Binary",    "Guid",    "SizeT",    "FileTime",
                                      "SysTime", "Sid",   "HexInt32",   "HexInt64"};
  return type < sizeof names / sizeof names[0] ? names[type] : nullptr;
}

std::string Hex(uint64_t number) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(number));
  return text;
}

// The fewest significant digits, from `least` on, that read back as the same number.
template <class T>
std::string Float(T number, int least, int most) {
  char text[64];
  for (int digits = least;; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(number));
    if (digits >= most || static_cast<T>(std::strtod(text, nullptr)) == number) return text;
  }
}

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilDate(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string IsoTime(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                    const std::string& fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(year), month, day, hour,
                minute, second);
  return std::string(text) + fraction + "Z";
}

std::string FileTimeText(uint64_t fileTime) {
  const int64_t seconds = SecondsFromFileTime(fileTime);
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const unsigned inDay = static_cast<unsigned>(seconds - days * 86400);
  int64_t year;
  unsigned month, day;
  CivilDate(days, year, month, day);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%07u", static_cast<unsigned>(fileTime % kTicksPerSecond));
  return IsoTime(year, month, day, inDay / 3600, inDay / 60 % 60, inDay % 60, fraction);
}

// SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds, 16 bits each.
std::string SysTimeText(const unsigned char* at) {
  uint16_t f[8];
  std::memcpy(f, at, sizeof f);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(f[7] % 1000));
  return IsoTime(f[0], f[1], f[3], f[4], f[5], f[6], fraction);
}

std::string GuidText(const unsigned char* at) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Load<uint32_t>(at),
                Load<uint16_t>(at + 4), Load<uint16_t>(at + 6), at[8], at[9], at[10], at[11], at[12], at[13], at[14],
                at[15]);
  return text;
}

// A SID: revision, the number of sub-authorities, the 48-bit authority big-endian, the sub-authorities.
std::string SidText(const unsigned char* sid) {
  if (!sid || sid[1] > 15) return "(a SID that cannot be read)";
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-";
  if (authority < (uint64_t{1} << 32)) {
    text += std::to_string(authority);
  } else {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  }
  for (unsigned i = 0; i < sid[1]; ++i) text += "-" + std::to_string(Load<uint32_t>(sid + 8 + 4 * i));
  return text;
}

std::string BinaryText(const unsigned char* bytes, uint32_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  if (!bytes) return text;
  const uint32_t shown = count < kMaxBinaryShown ? count : kMaxBinaryShown;
  for (uint32_t i = 0; i < shown; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xF]);
  }
  if (shown < count) text += "... (" + std::to_string(count) + " bytes)";
  return text;
}

// The bytes an array's element takes: the pointer for strings and SIDs, the value itself for the others;
// 0 for a type that makes no array.
size_t ElementSize(uint32_t type) {
  switch (type) {
    case kEvtSByte: case kEvtByte: return 1;
    case kEvtInt16: case kEvtUInt16: return 2;
    case kEvtInt32: case kEvtUInt32: case kEvtHexInt32: case kEvtBoolean: case kEvtSingle: return 4;
    case kEvtInt64: case kEvtUInt64: case kEvtHexInt64: case kEvtDouble: case kEvtSizeT: case kEvtFileTime:
    case kEvtString: case kEvtAnsiString: case kEvtSid: return 8;
    case kEvtGuid: case kEvtSysTime: return 16;
    default: return 0;
  }
}

// One element's text: `at` holds the value, or for strings and SIDs the pointer to it, and for a GUID and a
// SYSTEMTIME their bytes.
std::string ElementText(uint32_t type, const unsigned char* at) {
  switch (type) {
    case kEvtString: return Utf8FromUtf16(WideString(Pointer(at)));
    case kEvtAnsiString: return AnsiString(Pointer(at));
    case kEvtSByte: return std::to_string(Load<int8_t>(at));
    case kEvtByte: return std::to_string(Load<uint8_t>(at));
    case kEvtInt16: return std::to_string(Load<int16_t>(at));
    case kEvtUInt16: return std::to_string(Load<uint16_t>(at));
    case kEvtInt32: return std::to_string(Load<int32_t>(at));
    case kEvtUInt32: return std::to_string(Load<uint32_t>(at));
    case kEvtInt64: return std::to_string(Load<int64_t>(at));
    case kEvtUInt64: case kEvtSizeT: return std::to_string(Load<uint64_t>(at));
    case kEvtSingle: return Float(Load<float>(at), 6, 9);
    case kEvtDouble: return Float(Load<double>(at), 15, 17);
    case kEvtBoolean: return Load<int32_t>(at) ? "true" : "false";
    case kEvtHexInt32: return Hex(Load<uint32_t>(at));
    case kEvtHexInt64: return Hex(Load<uint64_t>(at));
    case kEvtFileTime: return FileTimeText(Load<uint64_t>(at));
    case kEvtGuid: return GuidText(at);
    case kEvtSysTime: return SysTimeText(at);
    case kEvtSid: return SidText(Pointer(at));
    default: return "(a value of type " + std::to_string(type) + ")";
  }
}

// Whether value `index` is of one of `types`; else false with the reason in `error`.
bool Expect(const EvtValue* values, int index, const char* name, std::initializer_list<uint32_t> types,
            std::string& error) {
  const uint32_t type = values[index].type;
  for (uint32_t allowed : types)
    if (type == allowed) return true;
  const char* typeName = TypeName(type);
  error = std::string("its ") + name + " is of type " + (typeName ? typeName : std::to_string(type));
  return false;
}

}  // namespace

bool DecodeSystemValues(const EvtValue* values, uint32_t count, SystemValues& system, std::string& error) {
  if (count < kSystemValueCount) {
    error = "its system render holds " + std::to_string(count) + " values, not " + std::to_string(kSystemValueCount);
    return false;
  }
  if (!Expect(values, kSystemProvider, "ProviderName", {kEvtNull, kEvtString}, error) ||
      !Expect(values, kSystemEventId, "EventID", {kEvtUInt16}, error) ||
      !Expect(values, kSystemQualifiers, "Qualifiers", {kEvtNull, kEvtUInt16}, error) ||
      !Expect(values, kSystemLevel, "Level", {kEvtNull, kEvtByte}, error) ||
      // The API's documentation names Int64; renders give HexInt64.
      !Expect(values, kSystemKeywords, "Keywords", {kEvtNull, kEvtInt64, kEvtUInt64, kEvtHexInt64}, error) ||
      !Expect(values, kSystemTimeCreated, "TimeCreated", {kEvtFileTime}, error) ||
      !Expect(values, kSystemChannel, "Channel", {kEvtNull, kEvtString}, error))
    return false;
  SystemValues s;
  if (values[kSystemProvider].type == kEvtString) s.provider = WideString(Pointer(values[kSystemProvider].value));
  if (values[kSystemChannel].type == kEvtString) s.channel = WideString(Pointer(values[kSystemChannel].value));
  s.eventId = Load<uint16_t>(values[kSystemEventId].value);
  s.hasQualifiers = values[kSystemQualifiers].type == kEvtUInt16;
  if (s.hasQualifiers) s.qualifiers = Load<uint16_t>(values[kSystemQualifiers].value);
  if (values[kSystemLevel].type == kEvtByte) s.level = Load<uint8_t>(values[kSystemLevel].value);
  if (values[kSystemKeywords].type != kEvtNull) s.keywords = Load<uint64_t>(values[kSystemKeywords].value);
  s.timeCreated = Load<uint64_t>(values[kSystemTimeCreated].value);
  system = std::move(s);
  return true;
}

int64_t SecondsFromFileTime(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochDifference;
}

uint64_t FileTimeFromSeconds(int64_t seconds) {
  return static_cast<uint64_t>(seconds + kEpochDifference) * kTicksPerSecond;
}

std::string ValueText(const EvtValue& value) {
  const uint32_t type = value.type & kEvtTypeMask;
  if (value.type == kEvtNull) return "";
  if (value.type & kEvtArray) {
    const size_t size = ElementSize(type);
    const unsigned char* base = Pointer(value.value);
    if (size == 0 || !base) return "(an array of type " + std::to_string(type) + ")";
    std::string text;
    const uint32_t shown = value.count < kMaxElementsShown ? value.count : kMaxElementsShown;
    for (uint32_t i = 0; i < shown; ++i) {
      if (i > 0) text += ", ";
      text += ElementText(type, base + i * size);
    }
    if (shown < value.count) text += ", ... (" + std::to_string(value.count) + " values)";
    return text;
  }
  switch (type) {
    case kEvtBinary: return BinaryText(Pointer(value.value), value.count);
    case kEvtGuid: case kEvtSysTime: {
      const unsigned char* at = Pointer(value.value);
      return at ? ElementText(type, at) : "";
    }
    default: return ElementText(type, value.value);
  }
}
