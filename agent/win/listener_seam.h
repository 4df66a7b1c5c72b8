// Seams for the Wine tests and benchmarks: whether the server is to close its listening socket under itself
// now, as a failing network stack would, and how many blocks of a reply over TLS run ahead of the check's
// acknowledgements. The shipped exe links listener_seam.cc, which never closes the socket and keeps
// kTlsWindow; only the tests' build eventlog-agent-fixtures.exe links fixture_listener_seam.cc.
#ifndef EVENTLOG_AGENT_WIN_LISTENER_SEAM_H_
#define EVENTLOG_AGENT_WIN_LISTENER_SEAM_H_

#include <cstddef>

/// True once each time the test asks for the listening socket to be closed; always false in the shipped exe.
bool CloseListenerNow();

/// Blocks of a reply over TLS sent ahead of the acknowledgements read: each block and each acknowledgement
/// is one record, and a wait for each acknowledgement would put four records' work on every round trip.
constexpr size_t kTlsWindow = 64;
/// The window of a reply over TLS: kTlsWindow in the shipped exe.
size_t TlsWindow();

#endif  // EVENTLOG_AGENT_WIN_LISTENER_SEAM_H_
