// eventlog COMPUTER: asks the computer's event-log agent for its verdict and exits with it.
#include <csignal>
#include <optional>
#include <string>

#include "page.h"
#include "password.h"
#include "request.h"
#include "settings.h"
#include "status_line.h"
#include "transfer.h"
#include "verdict.h"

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

  std::string key;
  int bytesRead = 0;
  if (!ReadPassword(kPasswordPath, key, bytesRead)) return 2;

  int sock = Connect(settings.address, settings.port);
  if (sock < 0) return 2;

  if (!Send(sock, BuildRequest(key, settings))) return 2;
  std::optional<std::string> reply = Receive(sock);
  if (!reply) return 2;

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
