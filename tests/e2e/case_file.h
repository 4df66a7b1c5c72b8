// The text format of an end-to-end case: sections of exact bytes written with escapes.
#ifndef EVENTLOG_TESTS_E2E_CASE_FILE_H_
#define EVENTLOG_TESTS_E2E_CASE_FILE_H_

#include <map>
#include <string>

/// One section of a case: the word after its name on the header line, and its decoded bytes.
struct Section {
  std::string marker;
  std::string bytes;
};

/// One case as read from its file: its sections by name.
struct Case {
  std::map<std::string, Section> sections;

  /// The section `name`, or nullptr when the case has none.
  const Section* Find(const std::string& name) const;
};

/// Decodes the escapes of one content line into `out`; `joined` tells that it ends in "\" (no line feed).
bool DecodeLine(const std::string& line, std::string& out, bool& joined, std::string& error);

/// Reads and checks the case file at `path`; false with the reason in `error`.
bool ReadCase(const std::string& path, Case& result, std::string& error);

#endif  // EVENTLOG_TESTS_E2E_CASE_FILE_H_
