#include "request.h"

#include <cstdio>

std::string BuildRequest(const std::string& key, int period, bool applicationLog, bool systemLog, bool securityLog,
                         const EventLogLimits& limits) {
  const EventLogLimits& l = limits;
  char rest[400];
  std::snprintf(rest, sizeof rest,
                ";per=%d;app=%d;sys=%d;sec=%d;wAudF=%d;eAudF=%d;wAudS=%d;eAudS=%d;wErr=%d;eErr=%d;"
                "wWarn=%d;eWarn=%d;wInf=%d;eInf=%d\n",
                period, applicationLog ? 1 : 0, systemLog ? 1 : 0, securityLog ? 1 : 0, l.auditFailureWarn,
                l.auditFailureError, l.auditSuccessWarn, l.auditSuccessError, l.errorWarn, l.errorError,
                l.warningWarn, l.warningError, l.informationWarn, l.informationError);
  return "id=11;key=" + key + "\n" + rest;
}
