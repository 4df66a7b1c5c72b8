// What the Windows installer writes into the agent's settings directory and which firewall rule it makes,
// decided from the installer's properties and the files an earlier installation left there.
#ifndef EVENTLOG_AGENT_INSTALL_PLAN_H_
#define EVENTLOG_AGENT_INSTALL_PLAN_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "agent/address_filter.h"

/// The installer's properties PORT, ALLOWEDHOSTS, BIND, PASSWORD, TLSCERT, TLSKEY, TLSCA and TLSCLIENTS, as
/// UTF-8; empty means not given. The files of TLS come as their full paths and their texts, read by the
/// installer's first step as the admin who installs.
struct InstallProperties {
  std::string port;
  std::string allowed;
  std::string bind;  ///< the address the agent listens on
  std::string password;
  std::string program;  ///< the installed agent's path, which the firewall rule names
  std::string directory;  ///< the settings directory, which the service is told too
  std::string tlsCertificate, tlsKey, tlsCa;  ///< TLSCERT, TLSKEY, TLSCA: the files' full paths
  std::string tlsCertificateText, tlsKeyText, tlsCaText;  ///< their texts
  std::string tlsClients;  ///< TLSCLIENTS: the check's names accepted, separated by commas
};

/// The names in the settings directory that TLSCERT, TLSKEY and TLSCA are copied to.
constexpr char kTlsCertificateFile[] = "agent.pem";
constexpr char kTlsKeyFile[] = "agent.key";
constexpr char kTlsCaFile[] = "ca.pem";

/// The most bytes a file of TLS may hold.
constexpr size_t kMaxTlsFile = 1 << 20;

/// What the installer does: files to write (empty: keep the file there) and the firewall rule to make.
struct InstallPlan {
  std::string settingsText;
  std::string passwordText;
  int port = 0;
  std::string remoteAddresses;  ///< the firewall rule's remote addresses, e.g. "192.0.2.10,198.51.100.0/24"
  /// The files of TLS to write into the settings directory, by name, with their texts; none: keep those there.
  std::vector<std::pair<std::string, std::string>> tlsFiles;
};

/// Packs the properties into one text for the installer's deferred step, each value length-prefixed.
std::string PackProperties(const InstallProperties& properties);

/// Reads a text made by PackProperties; false with the reason in `error`.
bool UnpackProperties(const std::string& text, InstallProperties& properties, std::string& error);

/// Checks the properties' values on their own, the texts of TLS's files included; false with a message
/// naming the property in `error`.
bool CheckProperties(const InstallProperties& properties, std::string& error);

/// Checks the text of a PEM file as the agent will read it: one or more certificates and no private key
/// (`key` false), or one private key without a passphrase (`key` true); false with the reason.
bool CheckPemText(const std::string& text, bool key, std::string& error);

/// Address ranges as text, each "a.b.c.d" or "a.b.c.d/n", separated by commas.
std::string FormatAddressRanges(const std::vector<AddressRange>& ranges);

/// The plan from the properties and the existing files: `settings` is the existing agent.conf's text (ignored
/// unless `haveSettings`), `havePassword` whether a password file exists; false with the reason in `error`.
bool PlanInstall(const InstallProperties& properties, bool haveSettings, const std::string& settings,
                 bool havePassword, InstallPlan& plan, std::string& error);

#endif  // EVENTLOG_AGENT_INSTALL_PLAN_H_
