// The check's build with TLS, eventlog-tls: it lies beside the check, which hands a computer set for TLS
// over to it, so that a run in clear text never loads the TLS library.
#ifndef EVENTLOG_TLS_PROGRAM_H_
#define EVENTLOG_TLS_PROGRAM_H_

/// The program's name, beside this one.
extern const char kTlsProgram[];

/// Runs eventlog-tls from this program's own directory in place of this process, with the same arguments;
/// returns only after printing why it could not.
void RunTlsProgram(char** argv);

#endif  // EVENTLOG_TLS_PROGRAM_H_
