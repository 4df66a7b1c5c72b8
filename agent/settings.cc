/*
 * Turns the settings text into an AgentSettings and back, and takes the password from its own
 * file's text. Parsing fills a local copy line by line: the part before the first "=" picks the
 * check that stores the value, and a reason in `why` fails the whole parse. What depends on
 * several lines, such as the files tls=on needs, is checked once all of them are read, and the
 * caller's settings are assigned last, so a failed parse leaves them as they were. Formatting
 * leaves out the tls- lines when TLS is off, because the parser would refuse them.
 */
#include "agent/settings.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "agent/address_filter.h"
#include "agent/text_lines.h"

namespace {

// A whole decimal number within [low, high]; false for anything else, signs and blanks inside included.
bool ParseBounded(const std::string& text, int low, int high, int& value) {
  // Nine digits at most, so the number fits an int whatever they are. Leading zeros count towards
  // the nine: "006000" is 6000, but "0000006000" is refused.
  if (text.empty() || text.size() > 9) return false;
  int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < low || number > high) return false;
  // Written on success only, so a refused value leaves the caller's default in place.
  value = static_cast<int>(number);
  return true;
}

std::string AsciiLower(std::string text) {
  // The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up can
  // be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A channel= value, "NAME > LOG": the channel as Windows names it and the request's log it counts under.
// Channel names are compared as Windows does, in either case.
void ParseChannel(const std::string& value, AgentSettings& s, std::string& why) {
  // The last ">" divides the value, so an earlier one stays in the name and is refused below: "A >
  // B > system" gives the name "A > B". Without a ">" the log stays empty and the second test
  // refuses it.
  const size_t arrow = value.rfind('>');
  const std::string name = TrimBlanks(value.substr(0, arrow == std::string::npos ? value.size() : arrow));
  const std::string log = arrow == std::string::npos ? "" : AsciiLower(TrimBlanks(value.substr(arrow + 1)));
  // The limit counts bytes. Bytes from 0x80 up pass the test below, so names in UTF-8 are
  // accepted.
  bool plain = !name.empty() && name.size() <= 255;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7F && c != '>';
  if (!plain) {
    why = "channel must be NAME > LOG, NAME at most 255 characters without \">\" or control characters";
  } else if (log != "application" && log != "system" && log != "security") {
    why = "channel " + name + ": the log after \">\" must be application, system or security";
  } else if (const std::string lower = AsciiLower(name);
             lower == "application" || lower == "system" || lower == "security") {
    why = "channel " + name + ": the " + name + " log is read already when the check asks for it";
  } else {
    // `why` doubles as the flag for a duplicate, so it must be empty on entry; the caller starts
    // each line with a fresh one.
    for (const ChannelSetting& earlier : s.channels)
      if (AsciiLower(earlier.name) == lower) why = "channel " + name + " is named twice";
    // The name keeps the case it was written in; the log is stored in lower case, whatever the
    // file has.
    if (why.empty()) s.channels.push_back({name, log});
  }
}

// A file a tls- key names: a name in the settings folder or a full path on this computer; not a share's
// path (\\server\...), one relative to a drive (C:name, \name) or a file's alternate stream (name:stream).
bool ParseFileName(const std::string& key, const std::string& value, std::string& file, std::string& why) {
  bool plain = !value.empty() && value.size() <= 1024;
  for (unsigned char c : value) plain = plain && c >= 0x20 && c != 0x7F && c != '"' && c != '<' && c != '>' && c != '|';
  // Drops the drive's own colon, so that any colon left is one to refuse. "C:\a.pem" leaves
  // "\a.pem" and passes; "C:a.pem" is no full path, keeps its colon and fails.
  const std::string rest = IsFullPath(value) ? value.substr(2) : value;
  // `plain` must be tested first: it is false for an empty value, which keeps value[0] from being
  // read then.
  if (!plain || rest.find(':') != std::string::npos || (!IsFullPath(value) && (value[0] == '\\' || value[0] == '/'))) {
    why = key + " must be a file in the settings folder (" + (key == "tls-key" ? "agent.key" : key == "tls-ca" ? "ca.pem" : "agent.pem") +
          ") or a full path (C:\\...)";
    return false;
  }
  // Stored as written; SettingsFilePath puts the settings folder in front of a bare name.
  file = value;
  return true;
}

// A DNS name as a certificate gives it: letters, digits, '-' and '.', no empty label, at most 253 characters.
bool DnsName(const std::string& name) {
  // The test for an empty name comes first because front() and back() need a character. A dot at
  // either end, or two in a row, would make an empty label, so "example.com." is refused as well.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' || name.front() == '-' ||
      name.find("..") != std::string::npos)
    return false;
  // Wildcards and underscores fail here, so "*.example.com" cannot be given as a name.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

// Sets the key's value, or says in `why` what is wrong with it.
void ParseValue(const std::string& key, const std::string& value, AgentSettings& s, std::string& why) {
  // Keys are compared exactly, so "Port" is an unknown key. Failure is reported through `why`
  // alone, which is why the results of the ParseFileName calls below are not looked at.
  if (key == "port") {
    if (!ParseBounded(value, 1, 65535, s.port)) why = "port must be a number from 1 to 65535";
  } else if (key == "bind") {
    // The parsed address only proves the text valid; the setting keeps the text itself.
    uint32_t address = 0;
    if (ParseAddress(value, address)) s.bind = value;
    else why = "bind must be an IPv4 address such as 0.0.0.0";
  } else if (key == "allowed") {
    // As with bind, the ranges are dropped after the check and the text is kept. An error's reason
    // arrives in `why` and gets the key's name put in front.
    std::vector<AddressRange> ranges;
    if (ParseAddressRanges(value, ranges, why)) s.allowed = value;
    else why = "allowed: " + why;
  } else if (key == "connections") {
    if (!ParseBounded(value, 1, 256, s.connections)) why = "connections must be a number from 1 to 256";
  } else if (key == "idle") {
    if (!ParseBounded(value, 1, 3600, s.idle)) why = "idle must be a number of seconds from 1 to 3600";
  } else if (key == "cname") {
    // The name is a value of the reply, which a ";" would end early.
    bool plain = value.size() <= 255;
    for (unsigned char c : value) plain = plain && c >= 0x20 && c != 0x7F && c != ';';
    if (plain) s.cname = value;
    else why = "cname must be at most 255 characters, without \";\" or control characters";
  } else if (key == "channel") {
    ParseChannel(value, s, why);
  } else if (key == "tls") {
    if (value == "on" || value == "off") s.tls = value == "on";
    else why = "tls must be on or off";
  } else if (key == "tls-certificate") {
    ParseFileName(key, value, s.tlsCertificate, why);
  } else if (key == "tls-key") {
    ParseFileName(key, value, s.tlsKey, why);
  } else if (key == "tls-ca") {
    ParseFileName(key, value, s.tlsCa, why);
  } else if (key == "tls-clients") {
    if (!ParseClientNames(value, s.tlsClients, why)) why = "tls-clients: " + why;
  } else {
    // A line that starts with "=" ends up here too, with an empty key.
    why = "unknown key \"" + key +
          "\" (known: port, bind, allowed, connections, idle, cname, channel, tls, tls-certificate, tls-key, tls-ca, "
          "tls-clients)";
  }
}

}  // namespace

// Starts from the defaults and not from what `settings` holds, so a key left out goes back to its
// default.
bool ParseAgentSettings(const std::string& text, AgentSettings& settings, std::string& error) {
  AgentSettings parsed;
  std::vector<std::string> seen;
  int tlsLine = 0, tlsFileLine = 0;  // the line of tls=, and of the first other tls- key
  std::string tlsFileKey;
  const bool read = ForEachTextLine(text, [&](int number, const std::string& line) -> std::string {
    // Only the first "=" divides the line, so a value may hold more of them: "cname=a=b" gives
    // "a=b".
    size_t equals = line.find('=');
    if (equals == std::string::npos) return "\"" + line + "\" is not key=value";
    std::string key = TrimBlanks(line.substr(0, equals));
    // A repeated key is refused even when both values are the same. Only channel may repeat, and
    // ParseChannel refuses a repeated channel name itself.
    for (const std::string& earlier : seen)
      if (earlier == key && key != "channel") return key + " is set twice";
    std::string why;
    ParseValue(key, TrimBlanks(line.substr(equals + 1)), parsed, why);
    if (!why.empty()) return why;
    seen.push_back(key);
    // Only the lines are noted here, since tls= may come before or after the tls- lines; whether
    // they fit together is decided after the last one. Zero stands for "not met yet".
    if (key == "tls") tlsLine = number;
    else if (key.compare(0, 4, "tls-") == 0 && tlsFileLine == 0) tlsFileLine = number, tlsFileKey = key;
    return "";
  }, error);
  if (!read) return false;
  // TLS's files belong to tls=on alone, so that a file named without it never leaves the admin believing
  // that the agent speaks TLS; with tls=on the agent needs all three.
  if (tlsFileLine != 0 && !parsed.tls) {
    // This applies to an empty tls-clients= line too, as the key alone counts and not its value.
    error = "line " + std::to_string(tlsFileLine) + ": " + tlsFileKey + "= is set, but tls= is not on: set tls=on" +
            ", or leave out the tls- lines";
    return false;
  }
  // TLS is off by default, so when it is on a tls= line was read and tlsLine holds its number.
  if (parsed.tls) {
    std::string missing;
    // With only tls-key= given, the message lists "tls-certificate=, tls-ca=". tls-clients= is not
    // required, because an empty list has a meaning of its own.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"tls-certificate=", &parsed.tlsCertificate},
                                      {"tls-key=", &parsed.tlsKey}, {"tls-ca=", &parsed.tlsCa}})
      if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
    if (!missing.empty()) {
      error = "line " + std::to_string(tlsLine) + ": tls=on needs tls-certificate=, tls-key= and tls-ca=; missing: " +
              missing;
      return false;
    }
  }
  settings = parsed;
  return true;
}

bool IsFullPath(const std::string& name) {
  // The length is tested first, so the three characters can be read. A share's path fails, as its
  // second character is a backslash and not a colon.
  return name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
         (name[2] == '\\' || name[2] == '/');
}

bool ParseClientNames(const std::string& value, std::vector<std::string>& names, std::string& why) {
  std::vector<std::string> read;
  // `from` may equal the size, so that a comma at the end yields one more, empty name, which is
  // refused. "a.com," comes round again with from = 6 and fails; "a.com" sets from to 6, past its
  // size of 5, and ends. An empty value skips the loop and gives no names.
  for (size_t from = 0; !value.empty() && from <= value.size();) {
    size_t comma = value.find(',', from);
    if (comma == std::string::npos) comma = value.size();
    const std::string name = TrimBlanks(value.substr(from, comma - from));
    if (!DnsName(name)) {
      why = "\"" + name + "\" is not a DNS name (the check's host name, as its certificate gives it)";
      return false;
    }
    read.push_back(name);
    from = comma + 1;
  }
  // Replaces the caller's list, and only once every name has passed.
  names = read;
  return true;
}

std::string SettingsFilePath(const std::string& dir, const std::string& name) {
  return IsFullPath(name) ? name : dir + "\\" + name;
}

namespace {

// The TLS lines of the settings file, each with its comment.
std::string FormatTlsSettings(const AgentSettings& s) {
  std::string text =
      "# TLS: on, and the agent answers over TLS only, showing its certificate and requiring the check's,\r\n"
      "# signed by the CA of tls-ca; off, and it answers in clear text. With on, tls-certificate, tls-key and\r\n"
      "# tls-ca name PEM files in this folder (agent.pem, agent.key, ca.pem) or by their full paths.\r\n"
      "tls=" + std::string(s.tls ? "on" : "off") + "\r\n";
  // The parser refuses any tls- line while tls is off, so writing them would make a file that
  // cannot be read back. File names still held in `s` do not reach the text.
  if (!s.tls) return text;
  std::string clients;
  // The blank after each comma is trimmed again by ParseClientNames.
  for (const std::string& name : s.tlsClients) clients += (clients.empty() ? "" : ", ") + name;
  return text +
         "# The agent's certificate, then any intermediate certificates.\r\n"
         "tls-certificate=" + s.tlsCertificate + "\r\n"
         "# Its key, readable by SYSTEM and Administrators only.\r\n"
         "tls-key=" + s.tlsKey + "\r\n"
         "# The CA certificates the check's certificate must lead to; no other CA is trusted.\r\n"
         "tls-ca=" + s.tlsCa + "\r\n"
         "# The names, separated by commas, one of which the check's certificate must give; none: any of the CA.\r\n"
         "tls-clients=" + clients + "\r\n";
}

}  // namespace

// Values go in as they stand, without escaping, so `s` must hold what the parser would accept; a
// line break inside a value would start a new line of the file.
std::string FormatAgentSettings(const AgentSettings& s) {
  std::string channels;
  // One line for each channel, in the order held, in the "NAME > LOG" form that ParseChannel
  // splits.
  for (const ChannelSetting& channel : s.channels) channels += "channel=" + channel.name + " > " + channel.log + "\r\n";
  return "# The event-log agent's settings; one key=value a line, each key but channel at most once.\r\n"
         "# TCP port the agent listens on, 1 to 65535.\r\n"
         "port=" + std::to_string(s.port) + "\r\n"
         "# IPv4 address to listen on; 0.0.0.0 is every address of this computer.\r\n"
         "bind=" + s.bind + "\r\n"
         "# Addresses and CIDR ranges of the monitoring hosts served, separated by commas;\r\n"
         "# none means every connection is refused.\r\n"
         "allowed=" + s.allowed + "\r\n"
         "# Connections served at once, 1 to 256, at most half of them from one host; more are reset.\r\n"
         "connections=" + std::to_string(s.connections) + "\r\n"
         "# Seconds each block of the reply may wait for the check, 1 to 3600 (a request: 5 at most).\r\n"
         "idle=" + std::to_string(s.idle) + "\r\n"
         "# The name the reply gives; empty means this computer's name.\r\n"
         "cname=" + s.cname + "\r\n"
         "# Further event-log channels to read, one line each: channel=NAME > LOG, where LOG is the\r\n"
         "# log the check asks for that their events count under (application, system or security),\r\n"
         "# e.g. channel=Microsoft-Windows-PowerShell/Operational > application\r\n" +
         channels + FormatTlsSettings(s);
}

bool ParseAgentPassword(const std::string& text, std::string& password, std::string& error) {
  // Without a line feed, find gives npos and the whole text is the line.
  std::string line = text.substr(0, text.find('\n'));
  // Only one carriage return is taken off. Blanks are kept, so a space at the end is part of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    error = "the password file's first line is empty";
    return false;
  }
  // The check's password ends at a zero byte, so one in the file could never match.
  if (line.find('\0') != std::string::npos) {
    error = "the password holds a zero byte";
    return false;
  }
  // Counts bytes, not characters: a letter that takes two bytes in UTF-8 uses two of the limit.
  if (line.size() > kMaxAgentPassword) {
    error = "the password is longer than " + std::to_string(kMaxAgentPassword) +
            " bytes, more than the check sends";
    return false;
  }
  password = line;
  return true;
}
