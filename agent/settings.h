// The Windows agent's settings file (agent.conf) and password file, read strictly: a mistake stops the agent
// with a message naming the line, rather than leaving it running with a setting the admin did not mean.
#ifndef EVENTLOG_AGENT_AGENT_SETTINGS_H_
#define EVENTLOG_AGENT_AGENT_SETTINGS_H_

#include <string>
#include <vector>

/// An event-log channel read beside the three classic logs, and the request's log its events count under.
struct ChannelSetting {
  std::string name;  ///< as Windows names it: "Microsoft-Windows-PowerShell/Operational"
  std::string log;   ///< "application", "system" or "security"
};

/// The agent's settings; the defaults apply to keys the file leaves out.
struct AgentSettings {
  int port = 6000;                ///< TCP port, 1..65535
  std::string bind = "0.0.0.0";   ///< IPv4 address to listen on
  std::string allowed;            ///< addresses and CIDR ranges served; empty: every connection is refused
  int connections = 8;            ///< connections served at once, 1..256
  int idle = 30;                  ///< seconds a connection may stay idle, 1..3600
  std::string cname;              ///< the name the reply gives; empty: the computer's name
  std::vector<ChannelSetting> channels;  ///< the channel= lines, in the file's order
};

/// The longest password the check sends; a longer one could never match.
constexpr size_t kMaxAgentPassword = 18;

/// Reads settings text strictly; false with "line N: reason" in `error`.
bool ParseAgentSettings(const std::string& text, AgentSettings& settings, std::string& error);
/// The settings as file text, with a comment for each key.
std::string FormatAgentSettings(const AgentSettings& settings);
/// The password on the first line of a password file's text (LF or CR LF); false with the reason if it is
/// empty or longer than the check can send.
bool ParseAgentPassword(const std::string& text, std::string& password, std::string& error);

#endif  // EVENTLOG_AGENT_AGENT_SETTINGS_H_
