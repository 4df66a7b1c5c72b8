// What the Windows installer writes into the agent's settings directory and which firewall rule it makes,
// decided from the installer's properties and the files an earlier installation left there.
#ifndef EVENTLOG_AGENT_INSTALL_PLAN_H_
#define EVENTLOG_AGENT_INSTALL_PLAN_H_

#include <string>
#include <vector>

#include "agent/address_filter.h"

/// The installer's properties PORT, ALLOWEDHOSTS, BIND and PASSWORD, as UTF-8; empty means not given.
struct InstallProperties {
  std::string port;
  std::string allowed;
  std::string bind;  ///< the address the agent listens on
  std::string password;
  std::string program;  ///< the installed agent's path, which the firewall rule names
  std::string directory;  ///< the settings directory, which the service is told too
};

/// What the installer does: files to write (empty: keep the file there) and the firewall rule to make.
struct InstallPlan {
  std::string settingsText;
  std::string passwordText;
  int port = 0;
  std::string remoteAddresses;  ///< the firewall rule's remote addresses, e.g. "192.0.2.10,198.51.100.0/24"
};

/// Packs the properties into one text for the installer's deferred step, each value length-prefixed.
std::string PackProperties(const InstallProperties& properties);

/// Reads a text made by PackProperties; false with the reason in `error`.
bool UnpackProperties(const std::string& text, InstallProperties& properties, std::string& error);

/// Checks the properties' values on their own; false with a message naming the property in `error`.
bool CheckProperties(const InstallProperties& properties, std::string& error);

/// Address ranges as text, each "a.b.c.d" or "a.b.c.d/n", separated by commas.
std::string FormatAddressRanges(const std::vector<AddressRange>& ranges);

/// The plan from the properties and the existing files: `settings` is the existing agent.conf's text (ignored
/// unless `haveSettings`), `havePassword` whether a password file exists; false with the reason in `error`.
bool PlanInstall(const InstallProperties& properties, bool haveSettings, const std::string& settings,
                 bool havePassword, InstallPlan& plan, std::string& error);

#endif  // EVENTLOG_AGENT_INSTALL_PLAN_H_
