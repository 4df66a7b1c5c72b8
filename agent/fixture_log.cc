/*
 * Plays the event-log calls from strings of record bytes held in memory. OpenLog picks a log's
 * string and goes back to its start, each ReadLog copies the next run of records out through
 * ServeRecords, and CloseLog drops the pick. One pick and one position serve all logs, so opening
 * another log replaces the first.
 */
#include "fixture_log.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "message_text.h"

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;

// Little-endian, built from the last byte down: 38 00 00 00 gives 56. The caller makes sure that
// four bytes are there.
uint32_t LengthAt(const std::string& records, size_t at) {
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(records[at + i]);
  return length;
}

bool Lookup(const std::map<std::pair<std::string, uint32_t>, std::string>& table, const std::u16string& source,
            uint32_t id, std::string& text) {
  auto found = table.find({Utf8FromUtf16(source), id});
  if (found == table.end()) return false;
  text = found->second;
  return true;
}

}  // namespace

uint32_t ServeRecords(const std::string& records, size_t& position, uint8_t* buffer, uint32_t size, uint32_t& read,
                      uint32_t& needed) {
  read = 0;
  needed = 0;
  if (position >= records.size()) return kErrorHandleEof;
  // With records of 100, 120 and 200 bytes and room for 250, `end` stops at 220; the next call
  // hands out the last 200.
  size_t end = position;
  while (end + 4 <= records.size()) {
    const uint32_t length = LengthAt(records, end);
    // A length that does not move on or runs past the end: the rest is handed out as it stands, for the
    // reader to refuse.
    if (length == 0 || length > records.size() - end) {
      if (end == position) end = records.size();
      break;
    }
    if (end - position + length > size) {
      // Only a first record that does not fit is an error, and `position` stays put so that a
      // retry with a bigger buffer gets the same record.
      if (end == position) {
        needed = length;
        return kErrorInsufficientBuffer;
      }
      break;
    }
    end += length;
  }
  if (end == position) end = records.size();  // fewer than 4 bytes left
  // Cuts only a malformed rest, which may be bigger than the buffer; whole records were measured
  // against `size` above.
  const size_t count = std::min<size_t>(end - position, size);
  std::memcpy(buffer, records.data() + position, count);
  read = static_cast<uint32_t>(count);
  position += count;
  return 0;
}

uint32_t FixtureLogs::FindLog(const std::string& log) { return logs.count(log) ? 0 : 2; }

uint32_t FixtureLogs::OpenLog(const std::string& log) {
  auto found = logs.find(log);
  // OpenEventLogW opens the Application log in place of a log that does not exist.
  if (found == logs.end()) found = logs.find("Application");
  if (found == logs.end()) return 2;
  // Points into the map, so the log's entry must stay there until it is closed.
  open_ = &found->second;
  position_ = 0;
  return 0;
}

uint32_t FixtureLogs::ReadLog(uint32_t flags, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) {
  if (!open_) return kErrorInvalidHandle;
  // Only the newest-first sequential read gives the records in this order.
  if (flags != (kSequentialRead | kBackwardsRead) || size > kMaxReadSize) return kErrorInvalidParameter;
  const uint32_t code = ServeRecords(*open_, position_, buffer, size, read, needed);
  served += read;
  return code;
}

uint32_t FixtureLogs::CloseLog() {
  if (!open_) return kErrorInvalidHandle;
  open_ = nullptr;
  return 0;
}

bool FixtureLogs::MessageTemplate(const std::string&, const std::u16string& source, uint32_t eventId,
                                  std::string& text) {
  return Lookup(templates, source, eventId, text);
}

bool FixtureLogs::ParameterText(const std::string&, const std::u16string& source, uint32_t id, std::string& text) {
  return Lookup(parameters, source, id, text);
}

// An empty file still makes a log that exists and ends at its first read; logs loaded before a
// failure stay in `logs`.
bool LoadFixtureLogs(const std::string& dir, FixtureLogs& logs, std::string& error) {
  for (const char* name : {"Application", "System", "Security"}) {
    const std::string path = dir + "/" + name + ".evt";
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;  // that log has no key
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      error = "cannot read " + path;
      return false;
    }
    logs.logs[name] = std::move(bytes);
  }
  return true;
}
