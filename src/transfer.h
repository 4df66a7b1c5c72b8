// The framed transfer with the event-log agent: the request out, the reply in, every wait under an alarm.
#ifndef EVENTLOG_TRANSFER_H_
#define EVENTLOG_TRANSFER_H_

#include <cstddef>
#include <optional>
#include <string>

/// The connection the transfer runs over: the socket itself (PlainChannel), or TLS over it (tls_link.h).
class Channel {
 public:
  virtual ~Channel() = default;
  /// Waits for up to `size` bytes: their number, 0 once the agent has ended the stream, -1 after a failure.
  virtual long Read(char* buffer, size_t size) = 0;
  /// Sends every byte of `data`; false after a failure.
  virtual bool Write(const char* data, size_t size) = 0;
  /// Sends the acknowledgement byte "1" with the alarm of the last wait still armed; a failure is left for
  /// the next read to find.
  virtual void Acknowledge() = 0;
  /// Prints the one line that tells why the last Read or Write failed.
  virtual void PrintFailure() = 0;
};

/// The connected socket itself as the channel; failures are the system's error texts.
class PlainChannel : public Channel {
 public:
  /// Wraps `sock`, which stays the caller's.
  explicit PlainChannel(int sock) : sock_(sock) {}
  /// recv.
  long Read(char* buffer, size_t size) override;
  /// send until every byte is taken, retried when a signal cuts it short.
  bool Write(const char* data, size_t size) override;
  /// The byte goes into the socket's buffer at once, or waits under an alarm of its own.
  void Acknowledge() override;
  /// The system's text for errno.
  void PrintFailure() override;

 private:
  int sock_;
};

/// Connects to the agent at IPv4 `address` and `port` (no time-out); -1 after printing the system's error text.
int Connect(const std::string& address, int port);

/// Frames `data` and sends it in blocks of at most 1000 bytes, awaiting the agent's acknowledgement between blocks.
bool Send(Channel& channel, const std::string& data);
/// Send over the plain socket `sock`.
bool Send(int sock, const std::string& data);

/// Receives one reply (unframed, short framed or long framed); nothing after a failure it has printed.
std::optional<std::string> Receive(Channel& channel);
/// Receive over the plain socket `sock`.
std::optional<std::string> Receive(int sock);

/// Arms the 1000-second alarm for a wait for the agent, with SocketTimeoutHandler answering it.
void ArmAlarm();

/// Ends the alarm, keeping errno for the message that may follow.
void DisarmAlarm();

/// SIGALRM handler: reports the time-out and ends the process with status 2.
void SocketTimeoutHandler(int signal);

#endif  // EVENTLOG_TRANSFER_H_
