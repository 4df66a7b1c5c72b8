// A seam for the Wine tests: whether the server is to close its listening socket under itself now, as a
// failing network stack would. The shipped exe links listener_seam.cc, which never does; only the tests'
// build eventlog-agent-fixtures.exe links fixture_listener_seam.cc.
#ifndef EVENTLOG_AGENT_WIN_LISTENER_SEAM_H_
#define EVENTLOG_AGENT_WIN_LISTENER_SEAM_H_

/// True once each time the test asks for the listening socket to be closed; always false in the shipped exe.
bool CloseListenerNow();

#endif  // EVENTLOG_AGENT_WIN_LISTENER_SEAM_H_
