// Which computers' agents speak TLS, and with which files: the TLS settings file, beside the settings.
#ifndef EVENTLOG_TLS_SETTINGS_H_
#define EVENTLOG_TLS_SETTINGS_H_

#include <string>
#include <string_view>

/// Where the TLS settings are kept, relative to the working directory.
extern const char kTlsConfigPath[];

/// One computer's TLS settings; `enabled` is false for a computer the file does not name, or without a file.
struct TlsSettings {
  bool enabled = false;
  std::string ca;           ///< ca=: the file of the CA certificates the agent's certificate must lead to
  std::string name;         ///< name=: the name (or address) the agent's certificate must give; the section's
  std::string certificate;  ///< certificate=: the check's own certificate, shown to the agent; may be empty
  std::string key;          ///< key=: the key of that certificate; empty exactly when it is
};

/// Reads the TLS settings of `computer` from the file at `path`. A missing file is no TLS for any computer;
/// false after printing the one line why when the file is there but cannot be read, can be changed by
/// others, or holds an entry that is wrong, wherever in the file it is.
bool ReadTlsSettings(const char* path, const std::string& computer, TlsSettings& tls);

/// Reads the TLS settings of `computer` from the file's text; `path` names the file in the messages.
bool ReadTlsSettingsFrom(std::string_view text, const char* path, const std::string& computer, TlsSettings& tls);

#endif  // EVENTLOG_TLS_SETTINGS_H_
