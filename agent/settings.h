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
  int connections = 8;            ///< connections served at once, 1..256; one host holds at most half
  int idle = 30;                  ///< seconds each wait of the reply may take, 1..3600 (the request's: 5 at most)
  std::string cname;              ///< the name the reply gives; empty: the computer's name
  std::vector<ChannelSetting> channels;  ///< the channel= lines, in the file's order
  bool tls = false;               ///< tls=on: every connection speaks TLS, and none is served in clear text
  std::string tlsCertificate;     ///< tls-certificate=: the agent's certificate (then any intermediates), PEM
  std::string tlsKey;             ///< tls-key=: its key, PEM, without a passphrase
  std::string tlsCa;              ///< tls-ca=: the CA certificates the check's certificate must lead to, PEM
  std::vector<std::string> tlsClients;  ///< tls-clients=: names the check's certificate must give one of; none: any
};

/// Reads a tls-clients= value, DNS names separated by commas (none at all too); false with the reason.
bool ParseClientNames(const std::string& value, std::vector<std::string>& names, std::string& why);

/// Whether `name` is a full path on this computer: a drive letter, a colon and a backslash (or slash).
bool IsFullPath(const std::string& name);

/// The path of a file that a setting names: as it stands when it is a full path ("C:\\..."), else in the
/// settings directory `dir`.
std::string SettingsFilePath(const std::string& dir, const std::string& name);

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
