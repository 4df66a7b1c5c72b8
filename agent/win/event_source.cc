// Placeholder until the event-log reader lands, which replaces this file: no events, as under Wine, whose
// logs are always empty.
#include "event_source.h"

std::vector<LogEvent> CollectEvents(const AgentRequest&, int64_t, std::vector<std::string>&) { return {}; }
