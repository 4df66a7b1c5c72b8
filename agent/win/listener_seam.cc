// The shipped agent's side of the seams: the listening socket is never closed for a test, and a reply over TLS
// runs kTlsWindow blocks ahead.
#include "listener_seam.h"

bool CloseListenerNow() { return false; }

size_t TlsWindow() { return kTlsWindow; }
