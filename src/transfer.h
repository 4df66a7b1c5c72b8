// The framed transfer with the event-log agent: the request out, the reply in, every wait under an alarm.
#ifndef EVENTLOG_TRANSFER_H_
#define EVENTLOG_TRANSFER_H_

#include <optional>
#include <string>

/// Connects to the agent at IPv4 `address` and `port` (no time-out); -1 after printing the system's error text.
int Connect(const std::string& address, int port);

/// Frames `data` and sends it in blocks of at most 1000 bytes, awaiting the agent's acknowledgement between blocks.
bool Send(int sock, const std::string& data);

/// Receives one reply (unframed, short framed or long framed); nothing after a failure it has printed.
std::optional<std::string> Receive(int sock);

/// SIGALRM handler: reports the time-out and ends the process with status 2.
void SocketTimeoutHandler(int signal);

#endif  // EVENTLOG_TRANSFER_H_
