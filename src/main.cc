// eventlog COMPUTER: asks the computer's event-log agent for its verdict and exits with it.
//
// Built twice: as eventlog, which asks in clear text and hands a computer set for TLS over to its build
// with TLS, eventlog-tls (EVENTLOG_WITH_TLS), which asks that computer's agent over TLS.
#include <csignal>
#include <optional>
#include <string>

#include "page.h"
#include "password.h"
#include "request.h"
#include "settings.h"
#include "status_line.h"
#include "tls_settings.h"
#include "transfer.h"
#include "verdict.h"
#if EVENTLOG_WITH_TLS
#include "tls_link.h"
#else
#include "tls_program.h"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintLine("Usage: eventlog <computer>");
    return 2;
  }
  // A closed connection shows up as a failed send with its message, not as a silent death.
  signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit shows up as a failed write of the page, reported, with the temporary file removed.
  signal(SIGXFSZ, SIG_IGN);

  Settings settings;
  if (!ReadSettings(kConfigPath, argv[1], settings)) return 2;
  // A computer set for TLS is never asked in clear text: whatever fails on its way ends the run.
  TlsSettings tls;
  if (!ReadTlsSettings(kTlsConfigPath, argv[1], tls)) return 2;
#if !EVENTLOG_WITH_TLS
  if (tls.enabled) {
    RunTlsProgram(argv);
    return 2;
  }
#endif

  std::string key;
  int bytesRead = 0;
  if (!ReadPassword(kPasswordPath, key, bytesRead)) return 2;

#if EVENTLOG_WITH_TLS
  TlsLink link(tls, argv[1]);
  if (tls.enabled && !link.Prepare()) return 2;
#endif
  int sock = Connect(settings.address, settings.port);
  if (sock < 0) return 2;
  PlainChannel plain(sock);
  Channel* channel = &plain;
#if EVENTLOG_WITH_TLS
  if (tls.enabled) {
    if (!link.Start(sock)) return 2;
    channel = &link;
  }
#endif

  if (!Send(*channel, BuildRequest(key, settings))) return 2;
  std::optional<std::string> reply = Receive(*channel);
  if (!reply) return 2;
#if EVENTLOG_WITH_TLS
  if (tls.enabled) link.End();
#endif

  int state = CheckState(*reply);
  if (state == 0) {
    PrintLine("Status: OK");
    return 0;
  }
  if (state < 0) {
    PrintLine("Internal error");
    return 255;
  }
  std::string error;
  bool written = GenerateHtml(*reply, settings.period, settings.logSizeKiB, error);
  reply.reset();
  PrintLine("more info <A HREF=\"" + settings.url + "\">here</A>");
  if (!written) PrintLine("Error: cannot write ../share/eventlog.html: " + error);
  return state;
}
