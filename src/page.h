// The event page: written afresh beside the old one and put in its place, one run at a time.
#ifndef EVENTLOG_PAGE_H_
#define EVENTLOG_PAGE_H_

#include <chrono>
#include <string>

/// Where the event page and its temporary file live, relative to the working directory.
extern const char kShareDir[];

/// How long a run waits for another run's rewrite of the page before giving up on its own.
constexpr std::chrono::milliseconds kPageLockWait{30000};

/// Writes the page with this run's block on top; false with the system's error text, the old page kept.
bool GenerateHtml(const std::string& reply, int period, int logSize, std::string& error,
                  const std::string& shareDir = kShareDir, std::chrono::milliseconds lockWait = kPageLockWait);

#endif  // EVENTLOG_PAGE_H_
