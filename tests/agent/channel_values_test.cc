// Values as the Event Log API renders them: the system values the reply takes, with the types the API gives
// them, and each type of an event's own data as text.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/channel_values.h"

namespace {

// Packs a payload into the value field of an EvtValue the way the API does: numbers are stored in
// place, while strings, SIDs, GUIDs and byte blocks go in as bare pointers. Nothing they point at
// is copied, so it must outlive the value. The count matters for binary data and arrays; the other
// rows leave it 0.
template <class T>
EvtValue Value(uint32_t type, T payload, uint32_t count = 0) {
  // The memcpy below writes sizeof(T) bytes, so a wider payload would run past the field.
  static_assert(sizeof(T) <= 8, "a value's payload is 8 bytes");
  // Zeroes the bytes a short payload leaves untouched. An int8_t of -5 sets one byte to 0xFB with
  // zeros above it, so a decoder reading it as 32 bits would show 251 instead of -5.
  EvtValue v{};
  std::memcpy(v.value, &payload, sizeof payload);
  v.count = count;
  v.type = type;
  return v;
}

TEST(ValueText, EachTypeAsTheEventViewerShowsIt) {
  // UTF-16 in, UTF-8 out: the single unit 00E9 is expected back as the two bytes C3 A9.
  const char16_t* wide = u"C:\\Windows\\\u00e9";
  const char* ansi = "ansi text";
  // The first three GUID fields are little-endian, so 78 56 34 12 reads 12345678, BC 9A reads 9ABC
  // and F0 DE reads DEF0; the last eight bytes are shown in the order they are stored.
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 0xAB};
  // Revision 1, five sub-authorities, a six-byte big-endian authority of 5, then each
  // sub-authority as a little-endian DWORD: E8 03 is 1000 and F4 01 is 500. The two zero ones at
  // the end must still be printed.
  const uint8_t sid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xE8, 3, 0, 0, 0xF4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // This authority does not fit in 32 bits and is expected in hex, unlike the 5 above; with no
  // sub-authorities the text ends right after it.
  const uint8_t bigAuthority[] = {1, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  // SYSTEMTIME order: the third field is the weekday (4, a Thursday), which the text leaves out,
  // and the last is milliseconds, padded to 042.
  const uint16_t systemTime[8] = {2026, 1, 4, 1, 13, 5, 9, 42};
  const uint8_t bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
  // Longer than the 4096 bytes that are shown, to reach the shortened form.
  const std::vector<uint8_t> many(5000, 0xAB);
  // The empty last element still gets its separator, hence the expected text ending in a comma and
  // a space.
  const char16_t* strings[] = {u"one", u"two", u""};
  const uint32_t numbers[] = {1, 4000000000u, 7};
  // Two GUIDs stored back to back, 16 bytes each, whereas an array of strings holds pointers.
  const uint8_t guids[32] = {};
  // Values whose type has no text form must yield a note naming the type number, not fail: an
  // array of binary data and type 35 show this. In the first file time the final 1 is a single 100
  // ns unit, which forces seven decimals.
  struct Case {
    EvtValue value;
    std::string text;
  } cases[] = {
      {Value(kEvtNull, 0), ""},
      {Value(kEvtString, wide), "C:\\Windows\\\xc3\xa9"},
      {Value(kEvtString, static_cast<const char16_t*>(nullptr)), ""},
      {Value(kEvtAnsiString, ansi), "ansi text"},
      {Value(kEvtSByte, int8_t{-5}), "-5"},
      {Value(kEvtByte, uint8_t{250}), "250"},
      {Value(kEvtInt16, int16_t{-300}), "-300"},
      {Value(kEvtUInt16, uint16_t{65535}), "65535"},
      {Value(kEvtInt32, int32_t{-70000}), "-70000"},
      {Value(kEvtUInt32, uint32_t{4000000000u}), "4000000000"},
      {Value(kEvtInt64, int64_t{-5000000000}), "-5000000000"},
      {Value(kEvtUInt64, uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(kEvtSizeT, uint64_t{4096}), "4096"},
      {Value(kEvtSingle, 1.5f), "1.5"},
      {Value(kEvtDouble, 0.1), "0.1"},
      {Value(kEvtBoolean, int32_t{1}), "true"},
      {Value(kEvtBoolean, int32_t{0}), "false"},
      {Value(kEvtHexInt32, uint32_t{0xC0000005}), "0xc0000005"},
      {Value(kEvtHexInt64, uint64_t{0x8000000000000011}), "0x8000000000000011"},
      {Value(kEvtGuid, guid), "{12345678-9ABC-DEF0-0102-0304050607AB}"},
      {Value(kEvtFileTime, uint64_t{134117226180000001}), "2026-01-01T06:30:18.0000001Z"},
      {Value(kEvtFileTime, uint64_t{0}), "1601-01-01T00:00:00.0000000Z"},
      {Value(kEvtSysTime, systemTime), "2026-01-01T13:05:09.042Z"},
      {Value(kEvtSid, sid), "S-1-5-21-1000-500-0-0"},
      {Value(kEvtSid, bigAuthority), "S-1-0x123456789ABC"},
      {Value(kEvtBinary, bytes, 4), "001FA0FF"},
      {Value(kEvtBinary, many.data(), 5000), [] {
         // 4096 bytes make 8192 hex digits; the note after them gives the full size, not the size
         // shown.
         std::string shown;
         for (int i = 0; i < 4096; ++i) shown += "AB";
         return shown + "... (5000 bytes)";
       }()},
      {Value(kEvtString | kEvtArray, strings, 3), "one, two, "},
      {Value(kEvtUInt32 | kEvtArray, numbers, 3), "1, 4000000000, 7"},
      {Value(kEvtGuid | kEvtArray, guids, 2), "{00000000-0000-0000-0000-000000000000}, {00000000-0000-0000-0000-000000000000}"},
      {Value(kEvtBinary | kEvtArray, bytes, 1), "(an array of type 14)"},
      {Value(35, 0), "(a value of type 35)"},  // EvtXml
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.value), c.text) << "type " << c.value.type;
}

// A system render as the API gives it: every value of the documented type.
std::vector<EvtValue> SystemRender(const char16_t* provider, const char16_t* channel) {
  // Slots not set below stay Null, as for an event that lacks those values.
  std::vector<EvtValue> v(kSystemValueCount, Value(kEvtNull, 0));
  v[kSystemProvider] = Value(kEvtString, provider);
  v[kSystemEventId] = Value(kEvtUInt16, uint16_t{7036});
  v[kSystemQualifiers] = Value(kEvtUInt16, uint16_t{0x4000});
  v[kSystemLevel] = Value(kEvtByte, uint8_t{4});
  v[kSystemKeywords] = Value(kEvtHexInt64, uint64_t{0x8080000000000000});
  // 1767225600 is 2026-01-01T00:00:00Z, converted to the 100 ns units of a file time.
  v[kSystemTimeCreated] = Value(kEvtFileTime, FileTimeFromSeconds(1767225600));
  v[kSystemChannel] = Value(kEvtString, channel);
  return v;
}

TEST(DecodeSystemValues, TheValuesTheReplyTakes) {
  std::vector<EvtValue> v = SystemRender(u"Service Control Manager", u"System");
  SystemValues s;
  std::string error;
  ASSERT_TRUE(DecodeSystemValues(v.data(), static_cast<uint32_t>(v.size()), s, error)) << error;
  EXPECT_EQ(s.provider, u"Service Control Manager");
  EXPECT_EQ(s.channel, u"System");
  EXPECT_EQ(s.eventId, 7036);
  EXPECT_TRUE(s.hasQualifiers);
  EXPECT_EQ(s.qualifiers, 0x4000);
  EXPECT_EQ(s.level, 4);
  // The top bit is set, so keywords must be kept as an unsigned 64-bit number.
  EXPECT_EQ(s.keywords, 0x8080000000000000);
  EXPECT_EQ(SecondsFromFileTime(s.timeCreated), 1767225600);
  // Values an event may lack.
  for (int place : {kSystemProvider, kSystemQualifiers, kSystemLevel, kSystemKeywords, kSystemChannel})
    v[place] = Value(kEvtNull, 0);
  // Decodes into the same s on purpose: the provider, qualifiers flag, level and keywords of the
  // first call must be cleared, not left over. EventID and TimeCreated keep their values because
  // Null is refused for them.
  ASSERT_TRUE(DecodeSystemValues(v.data(), static_cast<uint32_t>(v.size()), s, error)) << error;
  EXPECT_EQ(s.provider, u"");
  EXPECT_FALSE(s.hasQualifiers);
  EXPECT_EQ(s.level, 0);
  EXPECT_EQ(s.keywords, 0u);
}

TEST(DecodeSystemValues, TypesTheApiDoesNotGiveAreRefused) {
  struct Case {
    int place;
    uint32_t type;
    std::string error;
  } cases[] = {
      {kSystemEventId, kEvtUInt32, "its EventID is of type UInt32"},
      {kSystemEventId, kEvtNull, "its EventID is of type Null"},
      {kSystemTimeCreated, kEvtNull, "its TimeCreated is of type Null"},
      {kSystemTimeCreated, kEvtSysTime, "its TimeCreated is of type SysTime"},
      {kSystemProvider, kEvtAnsiString, "its ProviderName is of type AnsiString"},
      {kSystemLevel, kEvtUInt16, "its Level is of type UInt16"},
      {kSystemKeywords, kEvtUInt32, "its Keywords is of type UInt32"},
      {kSystemQualifiers, kEvtUInt32, "its Qualifiers is of type UInt32"},
      {kSystemChannel, 99, "its Channel is of type 99"},
  };
  for (const Case& c : cases) {
    std::vector<EvtValue> v = SystemRender(u"P", u"C");
    // Just the type tag changes while the payload stays valid, so a refusal can come from nothing
    // but the type check.
    v[c.place].type = c.type;
    SystemValues s;
    std::string error;
    EXPECT_FALSE(DecodeSystemValues(v.data(), static_cast<uint32_t>(v.size()), s, error));
    EXPECT_EQ(error, c.error);
  }
  // Keywords in each of the types renders are known to give.
  for (uint32_t type : {kEvtInt64, kEvtUInt64, kEvtHexInt64}) {
    std::vector<EvtValue> v = SystemRender(u"P", u"C");
    v[kSystemKeywords].type = type;
    SystemValues s;
    std::string error;
    EXPECT_TRUE(DecodeSystemValues(v.data(), static_cast<uint32_t>(v.size()), s, error)) << type << error;
  }
  std::vector<EvtValue> v = SystemRender(u"P", u"C");
  SystemValues s;
  std::string error;
  // The buffer still holds all 18 values; the count passed is one short, and the decoder must go
  // by that count.
  EXPECT_FALSE(DecodeSystemValues(v.data(), kSystemValueCount - 1, s, error));
  EXPECT_EQ(error, "its system render holds 17 values, not 18");
}

TEST(FileTime, SecondsSince1970BothWays) {
  // 1601 to 1970 is 11644473600 seconds; times 10,000,000 units a second that gives the constant.
  EXPECT_EQ(FileTimeFromSeconds(0), 116444736000000000u);
  EXPECT_EQ(SecondsFromFileTime(116444736000000000u), 0);
  EXPECT_EQ(SecondsFromFileTime(FileTimeFromSeconds(1767225600)), 1767225600);
  // Rounded down within the second, as the classic logs' whole seconds are.
  EXPECT_EQ(SecondsFromFileTime(FileTimeFromSeconds(1767225600) + 9999999), 1767225600);
  // File time 0 lies before 1970, so the result has to be signed.
  EXPECT_EQ(SecondsFromFileTime(0), -11644473600);
}

}  // namespace
