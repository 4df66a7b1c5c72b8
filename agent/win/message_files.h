// The message files of the event sources, as the event viewer finds them: the source's key under the log's
// key names its EventMessageFile (one or more paths separated by ";") and its ParameterMessageFile, loaded
// as data files. Each source's files are loaded once and freed with this object.
#ifndef EVENTLOG_AGENT_WIN_MESSAGE_FILES_H_
#define EVENTLOG_AGENT_WIN_MESSAGE_FILES_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "win_text.h"

/// The message files of the sources met within one answer.
class MessageFiles {
 public:
  MessageFiles() = default;
  MessageFiles(const MessageFiles&) = delete;
  MessageFiles& operator=(const MessageFiles&) = delete;
  ~MessageFiles();

  /// The template of message `eventId` from the source's EventMessageFile, inserts untouched.
  bool Template(const std::string& log, const std::u16string& source, uint32_t eventId, std::string& text);
  /// Message `id` of the source's ParameterMessageFile, or of the system's messages when it names none.
  bool Parameter(const std::string& log, const std::u16string& source, uint32_t id, std::string& text);

 private:
  struct Source {
    std::vector<HMODULE> messages, parameters;
    bool hasParameterFile = false;
  };
  Source& Find(const std::string& log, const std::u16string& source);
  std::map<std::pair<std::string, std::u16string>, Source> sources_;
};

/// An event-log interface (`Base`, from log_reader.h or fixture_log.h) whose message text and error texts
/// come from this computer: the sources' registered message files and the system's messages.
template <class Base>
class WithMessageFiles : public Base {
 public:
  bool MessageTemplate(const std::string& log, const std::u16string& source, uint32_t eventId,
                       std::string& text) override {
    return files_.Template(log, source, eventId, text);
  }
  bool ParameterText(const std::string& log, const std::u16string& source, uint32_t id, std::string& text) override {
    return files_.Parameter(log, source, id, text);
  }
  std::string ErrorText(uint32_t code) override { return SystemErrorText(code); }

 private:
  MessageFiles files_;
};

#endif  // EVENTLOG_AGENT_WIN_MESSAGE_FILES_H_
