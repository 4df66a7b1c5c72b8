// An event's message text: UTF-16 made UTF-8, a message file's template expanded with the record's
// insertion strings, parameters (%%N) filled in, and the result made to fit the page's Message column.
#ifndef EVENTLOG_AGENT_MESSAGE_TEXT_H_
#define EVENTLOG_AGENT_MESSAGE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// The most bytes one message may take; a template that repeats long inserts is cut here.
constexpr size_t kMaxMessage = 65536;

/// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(const std::u16string& text);
/// UTF-8 as UTF-16; a byte that starts no well-formed character becomes U+FFFD.
std::u16string Utf16FromUtf8(const std::string& text);

/// Cuts `text` to kMaxMessage bytes, between characters, with " [cut]" after it, when it is longer.
void CutMessage(std::string& text);

/// Looks up parameter message `id` of the source's parameter file: true with its text in `text`.
using ParameterLookup = std::function<bool(uint32_t id, std::string& text)>;

/// Expands a message template as the message functions do: %1 to %99 (a "!fmt!" after it is dropped, the
/// string goes in as it is), %% a percent sign, %n a line break, %r, %t, %b, %0 the end, %. and %! their
/// character. An insert with no string keeps its "%5" visible. %%N in the template or in an insertion
/// string is parameter N, looked up with `lookup`; one that is not found stays visible.
std::string ExpandMessage(const std::string& pattern, const std::vector<std::string>& strings,
                          const ParameterLookup& lookup);

/// Fills in parameters (%%N) in `text`, which is otherwise left as it is.
std::string ReplaceParameters(const std::string& text, const ParameterLookup& lookup);

/// The text on one line of the page: line breaks, tabs and other control characters become single blanks,
/// blanks at both ends are dropped.
std::string FitMessage(const std::string& text);

/// An event's message: its template expanded (when `pattern` is not null), or else its insertion strings
/// joined by ", "; fitted to one line and never empty.
std::string EventMessage(const std::string* pattern, const std::vector<std::string>& strings,
                         const ParameterLookup& lookup, uint32_t shownId);

#endif  // EVENTLOG_AGENT_MESSAGE_TEXT_H_
