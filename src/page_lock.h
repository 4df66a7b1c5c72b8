// The page's lock: an exclusive flock, waited for in one blocking call until it is free or a bound has passed.
#ifndef EVENTLOG_PAGE_LOCK_H_
#define EVENTLOG_PAGE_LOCK_H_

#include <chrono>

/// Takes the exclusive flock on `fd` as soon as it is free, waiting at most `wait`; false with errno set
/// (EWOULDBLOCK when another holder kept it all that time), after which closing `fd` leaves no lock held.
bool LockWithin(int fd, std::chrono::milliseconds wait);

#endif  // EVENTLOG_PAGE_LOCK_H_
