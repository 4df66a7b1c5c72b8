/*
 * Turns the password and one computer's settings into the request text: the password's line first,
 * then the numeric fields in a fixed order.
 */
#include "request.h"

#include <cstdio>

std::string BuildRequest(const std::string& key, const Settings& settings) {
  const Settings& s = settings;
  const Thresholds& t = settings.thresholds;
  // The fixed text and fourteen numbers of at most 11 characters come to under 250 bytes; the key,
  // of any length, stays outside.
  char rest[400];
  std::snprintf(rest, sizeof rest,
                ";per=%d;app=%d;sys=%d;sec=%d;wAudF=%d;eAudF=%d;wAudS=%d;eAudS=%d;wErr=%d;eErr=%d;"
                "wWarn=%d;eWarn=%d;wInf=%d;eInf=%d\n",
                s.period, s.applicationLog ? 1 : 0, s.systemLog ? 1 : 0, s.securityLog ? 1 : 0, t.auditFailure.warn,
                t.auditFailure.error, t.auditSuccess.warn, t.auditSuccess.error, t.error.warn, t.error.error,
                t.warning.warn, t.warning.error, t.information.warn, t.information.error);
  return "id=11;key=" + key + "\n" + rest;
}
