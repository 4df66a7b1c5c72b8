// Numbers in the settings and the agent's reply, read as C's atoi reads them.
#ifndef EVENTLOG_NUMBER_H_
#define EVENTLOG_NUMBER_H_

/// Reads a number by the atoi rules, saturating at the int limits instead of overflowing.
int ReadInt(const char* text);

#endif  // EVENTLOG_NUMBER_H_
