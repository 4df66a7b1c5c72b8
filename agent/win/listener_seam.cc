// The shipped agent's side of the seam: the listening socket is never closed for a test.
#include "listener_seam.h"

bool CloseListenerNow() { return false; }
