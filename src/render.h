// The page's text: its head, each block's time stamp, and the lines a reply is rendered into.
#ifndef EVENTLOG_RENDER_H_
#define EVENTLOG_RENDER_H_

#include <ctime>
#include <string>

/// The page's time stamp for `when`, as "DD.MM.YYYY HH:MM" in local time.
std::string DateAndTime(std::time_t when);

/// Appends the current local date and time to `out`.
void WriteDateAndTime(std::string& out);

/// The fixed head of the event page.
std::string PageHead();

/// Appends the reply's fields to `out` as the lines of one page block.
void RenderReply(const std::string& reply, int period, std::string& out);

/// Writes `lead`, then the reply's block, to file `fd` in pieces as they are rendered, so that the block never
/// stands whole in memory; false with the system's error text in `error`.
bool WriteRenderedReply(int fd, std::string lead, const std::string& reply, int period, std::string& error);

#endif  // EVENTLOG_RENDER_H_
