/*
 * Translates event log records between their raw bytes and C++ structs. ParseEventRecord reads one
 * record from the front of a buffer and reports its length, by which a caller can step to the next
 * one. It proves each length and offset against the buffer before following it. EncodeEventRecord
 * builds the same layout in the other direction, appending the variable parts first and filling in
 * the header once their offsets are known. Two small functions turn the logged id and type into
 * the values shown to people and carried by the reply.
 */
#include "agent/event_record.h"

namespace {

// Assembled byte by byte, so neither the pointer's alignment nor the host's byte order matters.
// The bytes are widened first because shifting a plain int by 24 could reach its sign bit.
uint32_t Dword(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Whether `count` bytes at `offset` lie within [begin, end); no sum can overflow, as all are below 2^33.
bool Within(uint64_t offset, uint64_t count, uint64_t begin, uint64_t end) {
  // `offset <= end` has to be tested before the subtraction, which would wrap otherwise. With the
  // range 56 to 96, 6 bytes at 90 fit and 7 do not; 0 bytes at 96 fit too.
  return offset >= begin && offset <= end && count <= end - offset;
}

// Reads a NUL-terminated UTF-16LE string starting at `offset`, which must end before `end`; the offset
// after its NUL in `offset`.
bool ReadString(const uint8_t* record, size_t& offset, size_t end, std::u16string& text) {
  text.clear();
  // Needs two whole bytes for each unit, so an odd byte before `end` is never read as half of one.
  // An offset beyond `end` fails at once.
  for (size_t at = offset; at + 2 <= end; at += 2) {
    const char16_t unit = Word(record + at);
    if (unit == 0) {
      offset = at + 2;
      return true;
    }
    text.push_back(unit);
  }
  return false;
}

void PutDword(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

void PutWord(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}

// The terminator is written even for an empty string, which therefore takes two bytes. A NUL
// inside `text` would end the string early when read back.
void PutString(std::string& out, const std::u16string& text) {
  for (char16_t unit : text) PutWord(out, unit);
  PutWord(out, 0);
}

// Overwrites four bytes in place, so they must already exist in `out`.
void SetDword(std::string& out, size_t at, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out[at++] = static_cast<char>(value >> shift);
}

}  // namespace

// `length` is set only on success, while `record` may be partly filled on failure.
bool ParseEventRecord(const uint8_t* bytes, size_t size, EventRecord& record, size_t& length, std::string& error) {
  if (size < kRecordHeader) {
    error = "a record cut short: " + std::to_string(size) + " bytes left, its header needs " +
            std::to_string(kRecordHeader);
    return false;
  }
  const uint32_t total = Dword(bytes);
  // The header, the two names' terminators and the length again.
  if (total < kRecordHeader + 8) {
    error = "a record's length " + std::to_string(total) + " is too small";
    return false;
  }
  if (total > size) {
    error = "a record of " + std::to_string(total) + " bytes with only " + std::to_string(size) + " left";
    return false;
  }
  // Both bounds on `total` are checked by now, at least 64 and at most `size`, so these last four
  // bytes lie within the buffer.
  if (Dword(bytes + total - 4) != total) {
    error = "a record's closing length " + std::to_string(Dword(bytes + total - 4)) + " differs from its length " +
            std::to_string(total);
    return false;
  }
  const size_t end = total - 4;  // the variable part ends where the closing length begins

  record.recordNumber = Dword(bytes + 8);
  record.timeGenerated = Dword(bytes + 12);
  record.timeWritten = Dword(bytes + 16);
  record.eventId = Dword(bytes + 20);
  record.eventType = Word(bytes + 24);
  const uint16_t numStrings = Word(bytes + 26);
  record.category = Word(bytes + 28);
  const uint32_t stringOffset = Dword(bytes + 36);
  const uint32_t sidLength = Dword(bytes + 40);
  const uint32_t sidOffset = Dword(bytes + 44);
  const uint32_t dataLength = Dword(bytes + 48);
  const uint32_t dataOffset = Dword(bytes + 52);

  // The names have no offsets in the header: the source follows it directly, and the computer name
  // starts where the first ReadString left `at`.
  size_t at = kRecordHeader;
  if (!ReadString(bytes, at, end, record.source) || !ReadString(bytes, at, end, record.computer)) {
    error = "a record's source or computer name is not terminated within it";
    return false;
  }
  // The SID and the data are not copied out, only checked to lie inside the record. With a length
  // of 0 the offset means nothing and is not judged.
  if (sidLength > 0 && !Within(sidOffset, sidLength, kRecordHeader, end)) {
    error = "a record's SID lies outside it";
    return false;
  }
  if (dataLength > 0 && !Within(dataOffset, dataLength, kRecordHeader, end)) {
    error = "a record's data lie outside it";
    return false;
  }
  // Clears what an earlier parse may have left in a reused `record`.
  record.strings.clear();
  if (numStrings > 0) {
    // Only the start can be checked here, hence the count of 0; the strings have no stored
    // lengths, so ReadString bounds each one as it goes.
    if (!Within(stringOffset, 0, kRecordHeader, end)) {
      error = "a record's strings begin outside it";
      return false;
    }
    record.strings.resize(numStrings);
    at = stringOffset;
    for (std::u16string& text : record.strings) {
      if (!ReadString(bytes, at, end, text)) {
        error = "a record's insertion string is not terminated within it";
        return false;
      }
    }
  }
  length = total;
  return true;
}

// For example, 0x40001B7C is shown as 7036.
uint32_t ShownEventId(uint32_t eventId) { return eventId & 0xFFFF; }

int ReplyEventType(uint16_t eventType) {
  switch (eventType) {
    case 0x1: return 1;
    case 0x2: return 2;
    // The logged 0x8 keeps its value, but 0x10, which is 16, becomes decimal 10, the code
    // kAuditFailure has.
    case 0x8: return 8;
    case 0x10: return 10;
    // 0 (success) and 4 are information; no other type is documented, and one is counted rather than lost.
    default: return 4;
  }
}

// The header starts as zeros, and the fields not set below stay zero. With source "App", computer
// "PC", a 12-byte SID, the string "x" and 3 data bytes, the names end at 70, the SID starts at 72,
// the strings at 84 and the data at 88; padding leads to 92, and the total is 96.
std::string EncodeEventRecord(const RecordFields& fields) {
  std::string out(kRecordHeader, '\0');
  PutString(out, fields.source);
  PutString(out, fields.computer);
  // The SID starts on a DWORD boundary, as the event log places it.
  while (out.size() % 4 != 0) out.push_back('\0');
  const size_t sidOffset = out.size();
  out.append(fields.sid.begin(), fields.sid.end());
  const size_t stringOffset = out.size();
  for (const std::u16string& text : fields.strings) PutString(out, text);
  const size_t dataOffset = out.size();
  out.append(fields.data.begin(), fields.data.end());
  while (out.size() % 4 != 0) out.push_back('\0');
  // The 4 counts the closing length itself, which is not yet appended.
  const uint32_t total = static_cast<uint32_t>(out.size() + 4);
  PutDword(out, total);

  SetDword(out, 0, total);
  SetDword(out, 4, 0x654c664c);  // "LfLe"
  SetDword(out, 8, fields.recordNumber);
  SetDword(out, 12, fields.timeGenerated);
  SetDword(out, 16, fields.timeWritten < 0 ? fields.timeGenerated : static_cast<uint32_t>(fields.timeWritten));
  SetDword(out, 20, fields.eventId);
  // The 16-bit fields are set byte by byte, as SetDword would also overwrite the neighbouring
  // field.
  out[24] = static_cast<char>(fields.eventType);
  out[25] = static_cast<char>(fields.eventType >> 8);
  // The field has 16 bits, so a record can describe at most 65535 strings.
  out[26] = static_cast<char>(fields.strings.size());
  out[27] = static_cast<char>(fields.strings.size() >> 8);
  out[28] = static_cast<char>(fields.category);
  out[29] = static_cast<char>(fields.category >> 8);
  SetDword(out, 36, static_cast<uint32_t>(stringOffset));
  SetDword(out, 40, static_cast<uint32_t>(fields.sid.size()));
  SetDword(out, 44, static_cast<uint32_t>(sidOffset));
  SetDword(out, 48, static_cast<uint32_t>(fields.data.size()));
  SetDword(out, 52, static_cast<uint32_t>(dataOffset));
  return out;
}
