// Records as ReadEventLogW returns them: whole records are read back field by field, anything malformed is
// refused, and no byte outside the buffer is read (each buffer is allocated at its exact size, so the
// sanitizer build catches a read past its end).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/event_record.h"

namespace {

// A copy of `bytes` in a heap block of exactly their size.
struct ExactBuffer {
  // A std::string keeps a terminator and perhaps spare capacity after its bytes, where a read past
  // the end could go unnoticed; a block of the exact size leaves no such slack.
  explicit ExactBuffer(const std::string& bytes) : size(bytes.size()), data(new uint8_t[bytes.size()]) {
    std::memcpy(data.get(), bytes.data(), size);
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// The buffer is freed on return, so what the callers read from the record afterwards must be its
// own copy and not point into the bytes.
bool Parse(const std::string& bytes, EventRecord& record, size_t& length, std::string& error) {
  ExactBuffer buffer(bytes);
  return ParseEventRecord(buffer.data.get(), buffer.size, record, length, error);
}

// Copies the bytes instead of casting the pointer, so the offset need not be aligned.
uint32_t DwordAt(const std::string& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);  // the test machine is little-endian, as the records are
  return value;
}

// Overwrites four bytes in place without changing the length; the caller must keep at + 4 within
// the string.
void SetDwordAt(std::string& bytes, size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }

RecordFields Fields() {
  // timeWritten is left at its default, which is negative and makes the encoder write the
  // generated time for it.
  RecordFields f;
  f.recordNumber = 77;
  f.timeGenerated = 1767225600;
  f.eventId = 1073743304;
  f.eventType = 2;
  f.category = 3;
  f.source = u"Disk";
  f.computer = u"HOST";
  f.sid = {1, 5, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The empty last string must come back as a third element, not be taken for the end of the list.
  f.strings = {u"C:", u"92", u""};
  f.data = {0xAA, 0xBB, 0xCC};
  return f;
}

TEST(ParseEventRecord, ReadsWholeRecordsOfEveryShape) {
  // Each row changes one aspect of the standard record. Odd-length names and data of 1, 2 and 4
  // bytes move the later parts and vary the padding, which is where an offset error would show.
  struct Case {
    const char* name;
    std::function<void(RecordFields&)> change;
  } cases[] = {
      {"strings, SID and data", [](RecordFields&) {}},
      {"no strings", [](RecordFields& f) { f.strings.clear(); }},
      {"no SID, no data", [](RecordFields& f) { f.sid.clear(), f.data.clear(); }},
      {"data of 1 byte: padding of 3", [](RecordFields& f) { f.data = {1}; }},
      {"data of 2 bytes: padding of 2", [](RecordFields& f) { f.data = {1, 2}; }},
      {"data of 4 bytes: no padding", [](RecordFields& f) { f.data = {1, 2, 3, 4}; }},
      {"odd-length names", [](RecordFields& f) { f.source = u"S"; f.computer = u"ABC"; }},
      {"empty names", [](RecordFields& f) { f.source.clear(); f.computer.clear(); }},
      {"non-Latin text", [](RecordFields& f) { f.strings = {u"\u00e9t\u00e9", u"\U0001F600"}; }},
      {"many strings", [](RecordFields& f) { f.strings.assign(300, u"x"); }},
      {"written 90 s after it was generated", [](RecordFields& f) { f.timeWritten = f.timeGenerated + 90; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFields f = Fields();
    c.change(f);
    const std::string bytes = EncodeEventRecord(f);
    // Records are padded to whole DWORDs, the closing length included.
    EXPECT_EQ(bytes.size() % 4, 0u);
    EventRecord record;
    size_t length = 0;
    std::string error;
    ASSERT_TRUE(Parse(bytes, record, length, error)) << error;
    // The length reported must cover the padding and the closing length too, since a caller adds
    // it to reach the next record.
    EXPECT_EQ(length, bytes.size());
    EXPECT_EQ(record.recordNumber, f.recordNumber);
    EXPECT_EQ(record.timeGenerated, f.timeGenerated);
    // A negative timeWritten in the fields means "the same as generated", so the expected value is
    // worked out here in the same way.
    EXPECT_EQ(record.timeWritten, f.timeWritten < 0 ? f.timeGenerated : f.timeWritten);
    EXPECT_EQ(record.eventId, f.eventId);
    EXPECT_EQ(record.eventType, f.eventType);
    EXPECT_EQ(record.category, f.category);
    EXPECT_EQ(record.source, f.source);
    EXPECT_EQ(record.computer, f.computer);
    EXPECT_EQ(record.strings, f.strings);
  }
}

TEST(ParseEventRecord, WalksABufferOfRecordsAndRefusesOneCutShort) {
  RecordFields f = Fields();
  std::string buffer;
  // Counts 3, 2, 1 and stops at 0, before the unsigned n could wrap. Each record gets n strings,
  // so the sizes differ and a walk with a fixed step would fail.
  for (uint32_t n = 3; n >= 1; --n) {
    f.recordNumber = n;
    f.strings.assign(n, u"s");
    buffer += EncodeEventRecord(f);
  }
  // f still describes record 1 after the loop, so the cut piece is a valid record up to the point
  // where it breaks off.
  const std::string last = EncodeEventRecord(f);
  buffer += last.substr(0, last.size() / 2);  // a buffer too small for the next record

  ExactBuffer exact(buffer);
  std::vector<uint32_t> numbers;
  size_t at = 0;
  std::string error;
  // The refusal of the cut record is the loop's one way out, so a successful parse must report a
  // length above 0 or the walk would stand still.
  for (;;) {
    EventRecord record;
    size_t length = 0;
    if (!ParseEventRecord(exact.data.get() + at, exact.size - at, record, length, error)) break;
    numbers.push_back(record.recordNumber);
    EXPECT_EQ(record.strings.size(), record.recordNumber);
    at += length;
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 2, 1}));
  // The walk must end because too few bytes are left, not because some other check failed.
  EXPECT_NE(error.find("left"), std::string::npos) << error;
}

TEST(ParseEventRecord, RefusesMalformedRecords) {
  const std::string good = EncodeEventRecord(Fields());
  const uint32_t size = static_cast<uint32_t>(good.size());
  // Where the fields after the names begin: the SID offset.
  const uint32_t sidOffset = DwordAt(good, 44);
  // The wrapping rows need sums that do not overflow: SID offset 0xFFFFFFF0 plus length 0x20 is
  // 0x10 in 32 bits, which would pass a plain comparison with the record's size. Setting byte 26
  // to 40 claims 40 strings where three exist.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"shorter than a header", [](std::string& b) { b.resize(kRecordHeader - 1); }},
      {"length 0", [](std::string& b) { SetDwordAt(b, 0, 0); }},
      {"length below the least record", [](std::string& b) { SetDwordAt(b, 0, kRecordHeader + 4); }},
      {"length beyond the buffer", [&](std::string& b) { SetDwordAt(b, 0, size + 4); }},
      {"length of 4 GiB - 1", [](std::string& b) { SetDwordAt(b, 0, 0xFFFFFFFF); }},
      {"closing length differs", [&](std::string& b) { SetDwordAt(b, size - 4, size - 4); }},
      {"record cut before its closing length", [](std::string& b) { b.resize(b.size() - 2); }},
      {"names not terminated",
       [&](std::string& b) {
         // Fills everything between the header and the closing length, so both length fields still
         // agree and the missing terminator is what gets the record refused.
         for (size_t i = kRecordHeader; i < size - 4; ++i) b[i] = 'A';
       }},
      {"computer name not terminated",
       [&](std::string& b) {
         // Skips the source name, "Disk" and its terminator in 10 bytes of UTF-16, so that name
         // still parses and the fault is met in the computer name.
         for (size_t i = kRecordHeader + 10; i < size - 4; ++i) b[i] = 'A';
       }},
      {"SID beyond the record", [&](std::string& b) { SetDwordAt(b, 40, size); }},
      {"SID offset wrapping around", [](std::string& b) { SetDwordAt(b, 44, 0xFFFFFFF0), SetDwordAt(b, 40, 0x20); }},
      {"SID inside the header", [](std::string& b) { SetDwordAt(b, 44, 8); }},
      {"data beyond the record", [&](std::string& b) { SetDwordAt(b, 48, size); }},
      {"data offset wrapping around", [](std::string& b) { SetDwordAt(b, 52, 0xFFFFFFFF); }},
      {"strings begin beyond the record", [&](std::string& b) { SetDwordAt(b, 36, size + 100); }},
      {"strings begin in the closing length", [&](std::string& b) { SetDwordAt(b, 36, size - 2); }},
      {"more strings than are terminated", [](std::string& b) { b[26] = 40; }},
      {"last string runs into the closing length",
       [&](std::string& b) {
         // Starts just behind the 12-byte SID, where the strings begin, and leaves the SID and
         // both names intact.
         for (size_t i = sidOffset + 12; i < size - 4; ++i) b[i] = 'B';
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh copy of the good record, so changes do not add up.
    std::string bytes = good;
    c.change(bytes);
    EventRecord record;
    size_t length = 0;
    std::string error;
    EXPECT_FALSE(Parse(bytes, record, length, error));
    // Each refusal must give a reason, but its wording is left open.
    EXPECT_FALSE(error.empty());
  }
}

TEST(ShownEventId, DropsSeverityCustomerAndFacilityBits) {
  // The id shown is the low 16 bits of the logged one: 0x400005C8 keeps 0x05C8, which is 1480. The
  // bits above hold severity, customer flag and facility.
  struct Case {
    uint32_t logged, shown;
  } cases[] = {
      {1073743304, 1480},   // 0x400005C8: informational severity
      {0xC0000005, 5},      // error severity
      {0x80041234, 0x1234}, // warning severity, facility 4
      {0x2000FFFF, 0xFFFF}, // customer bit
      {4625, 4625},         // no qualifiers
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownEventId(c.logged), c.shown) << c.logged;
}

TEST(ReplyEventType, CodesOfTheChecksPage) {
  // An audit failure, logged as 0x10, becomes decimal 10, not 16. Type 0 and values outside the
  // known set, such as 0x20 and 0xFFFF, are reported as information, code 4.
  struct Case {
    uint16_t logged;
    int code;
  } cases[] = {
      {0x0, 4}, {0x1, 1}, {0x2, 2}, {0x4, 4}, {0x8, 8}, {0x10, 10}, {0x20, 4}, {0xFFFF, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyEventType(c.logged), c.code) << c.logged;
}

}  // namespace
