#include "agent/install_plan.h"

#include <cctype>
#include <cstdint>

#include "agent/settings.h"

namespace {

// The length counts bytes, so a value may itself hold colons or digits: "8080" becomes "4:8080",
// an empty value "0:".
void AppendValue(std::string& text, const std::string& value) {
  text += std::to_string(value.size());
  text += ':';
  text += value;
}

// Reads one "LENGTH:BYTES" value at `pos`, moving `pos` past it.
bool ReadValue(const std::string& text, size_t& pos, std::string& value) {
  size_t length = 0;
  size_t digits = 0;
  // Nine digits at most keep the length below 1000000000, which cannot overflow; a tenth digit
  // fails the check for the colon.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
    length = length * 10 + static_cast<size_t>(text[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || pos >= text.size() || text[pos] != ':') return false;
  ++pos;
  if (text.size() - pos < length) return false;
  value = text.substr(pos, length);
  pos += length;
  return true;
}

// A port as the property gives it: decimal digits only, 1..65535.
bool ReadPort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// Counts the one bits from the top down to the first zero: 0xFFFFFF00 gives 24, 0 gives 0.
int PrefixLength(uint32_t mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

// One PEM block: its label ("CERTIFICATE") and whether its headers say it is encrypted.
struct PemBlock {
  std::string label;
  bool encrypted = false;
};

// Whether `body` is base64 as PEM holds it: lines of its alphabet, "=" only at its end, at least one byte.
bool Base64Body(const std::string& body) {
  size_t count = 0, padding = 0;
  for (char c : body) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
    ++count;
  }
  return count > 0 && count % 4 == 0 && padding <= 2 && count > padding;
}

// The PEM blocks of `text`, as OpenSSL's reader finds them (text outside them is passed over); false with the
// reason when a block is not whole or its body no base64.
bool PemBlocks(const std::string& text, std::vector<PemBlock>& blocks, std::string& error) {
  static const std::string kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t label = at + kBegin.size();
    const size_t close = text.find(kDashes, label);
    const size_t line = text.find('\n', label);
    if (close == std::string::npos || (line != std::string::npos && line < close))
      return error = "a -----BEGIN line is not whole", false;
    PemBlock block;
    block.label = text.substr(label, close - label);
    const std::string end = kEnd + block.label + kDashes;
    const size_t stop = text.find(end, close);
    if (stop == std::string::npos) return error = "the " + block.label + " has no " + end + " line", false;
    std::string body = text.substr(close + kDashes.size(), stop - close - kDashes.size());
    // Headers, as an encrypted key of the traditional kind has them, end at an empty line.
    if (body.find(':') != std::string::npos) {
      block.encrypted = body.find("ENCRYPTED") != std::string::npos;
      size_t blank = body.find("\n\n");
      if (blank == std::string::npos) blank = body.find("\r\n\r\n");
      body = blank == std::string::npos ? "" : body.substr(blank);
    }
    if (!block.encrypted && !Base64Body(body)) return error = "the " + block.label + " is not base64 as PEM holds it", false;
    blocks.push_back(block);
    at = stop + end.size();
  }
  return true;
}

// The checks of TLSCERT, TLSKEY, TLSCA and TLSCLIENTS.
bool CheckTlsProperties(const InstallProperties& p, std::string& error) {
  const struct {
    const char* name;
    const std::string& path;
    const std::string& text;
    bool key;
  } files[] = {{"TLSCERT", p.tlsCertificate, p.tlsCertificateText, false},
               {"TLSKEY", p.tlsKey, p.tlsKeyText, true},
               {"TLSCA", p.tlsCa, p.tlsCaText, false}};
  std::string given, missing;
  for (const auto& f : files) {
    std::string& list = f.path.empty() ? missing : given;
    list += (list.empty() ? "" : ", ") + std::string(f.name);
  }
  if (!given.empty() && !missing.empty()) {
    error = "TLSCERT, TLSKEY and TLSCA go together, to turn TLS on; missing: " + missing;
    return false;
  }
  if (given.empty()) {
    if (!p.tlsClients.empty()) error = "TLSCLIENTS goes with TLSCERT, TLSKEY and TLSCA";
    return p.tlsClients.empty();
  }
  for (const auto& f : files) {
    std::string why;
    // The installer makes a file's name full in the MSI's folder; a share's path is full too.
    if (!IsFullPath(f.path) && f.path.compare(0, 2, "\\\\") != 0) {
      error = std::string(f.name) + ": " + f.path + " is no full path of a file";
      return false;
    }
    if (f.text.size() > kMaxTlsFile) {
      error = std::string(f.name) + ": " + f.path + " is larger than " + std::to_string(kMaxTlsFile) + " bytes";
      return false;
    }
    if (!CheckPemText(f.text, f.key, why)) {
      error = std::string(f.name) + ": " + f.path + ": " + why;
      return false;
    }
  }
  std::vector<std::string> names;
  std::string why;
  if (!ParseClientNames(p.tlsClients, names, why)) {
    error = "TLSCLIENTS: " + why;
    return false;
  }
  return true;
}

}  // namespace

bool CheckPemText(const std::string& text, bool key, std::string& error) {
  std::vector<PemBlock> blocks;
  if (!PemBlocks(text, blocks, error)) return false;
  int certificates = 0, keys = 0;
  bool encrypted = false;
  for (const PemBlock& b : blocks) {
    if (b.label == "CERTIFICATE" || b.label == "TRUSTED CERTIFICATE" || b.label == "X509 CERTIFICATE") ++certificates;
    if (b.label.size() >= 11 && b.label.compare(b.label.size() - 11, 11, "PRIVATE KEY") == 0) {
      ++keys;
      encrypted = encrypted || b.encrypted || b.label == "ENCRYPTED PRIVATE KEY";
    }
  }
  if (!key) {
    if (keys > 0) return error = "it holds a private key: give the key alone, as TLSKEY", false;
    if (certificates == 0) return error = "no certificate in it (PEM, -----BEGIN CERTIFICATE-----)", false;
    return true;
  }
  if (keys == 0) return error = "no private key in it (PEM, -----BEGIN PRIVATE KEY-----)", false;
  if (keys > 1) return error = "more than one private key in it", false;
  if (encrypted) return error = "the key is protected by a passphrase, which the agent cannot give", false;
  return true;
}

std::string PackProperties(const InstallProperties& properties) {
  std::string text;
  AppendValue(text, properties.port);
  AppendValue(text, properties.allowed);
  AppendValue(text, properties.bind);
  AppendValue(text, properties.password);
  AppendValue(text, properties.program);
  AppendValue(text, properties.directory);
  for (const std::string* value : {&properties.tlsCertificate, &properties.tlsKey, &properties.tlsCa,
                                   &properties.tlsCertificateText, &properties.tlsKeyText, &properties.tlsCaText,
                                   &properties.tlsClients})
    AppendValue(text, *value);
  return text;
}

bool UnpackProperties(const std::string& text, InstallProperties& properties, std::string& error) {
  size_t pos = 0;
  InstallProperties read;
  bool ok = ReadValue(text, pos, read.port) && ReadValue(text, pos, read.allowed) && ReadValue(text, pos, read.bind) &&
            ReadValue(text, pos, read.password) && ReadValue(text, pos, read.program) &&
            ReadValue(text, pos, read.directory);
  for (std::string* value : {&read.tlsCertificate, &read.tlsKey, &read.tlsCa, &read.tlsCertificateText,
                             &read.tlsKeyText, &read.tlsCaText, &read.tlsClients})
    ok = ok && ReadValue(text, pos, *value);
  if (!ok || pos != text.size()) {
    error = "the installer's settings data is malformed";
    return false;
  }
  properties = read;
  return true;
}

bool CheckProperties(const InstallProperties& properties, std::string& error) {
  int port = 0;
  if (!properties.port.empty() && !ReadPort(properties.port, port)) {
    error = "PORT must be a number from 1 to 65535";
    return false;
  }
  if (!properties.allowed.empty()) {
    std::vector<AddressRange> ranges;
    std::string reason;
    if (!ParseAddressRanges(properties.allowed, ranges, reason)) {
      error = "ALLOWEDHOSTS: " + reason;
      return false;
    }
    if (ranges.empty()) {
      error = "ALLOWEDHOSTS names no address";
      return false;
    }
  }
  uint32_t address = 0;
  if (!properties.bind.empty() && !ParseAddress(properties.bind, address)) {
    error = "BIND must be an IPv4 address such as 0.0.0.0";
    return false;
  }
  if (properties.password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    error = "PASSWORD must be one line";
    return false;
  }
  std::string password, reason;
  if (!properties.password.empty() && !ParseAgentPassword(properties.password, password, reason)) {
    error = "PASSWORD: " + reason;
    return false;
  }
  return CheckTlsProperties(properties, error);
}

std::string FormatAddressRanges(const std::vector<AddressRange>& ranges) {
  std::string text;
  for (const AddressRange& range : ranges) {
    if (!text.empty()) text += ',';
    text += FormatAddress(range.network & range.mask);
    if (range.mask != 0xFFFFFFFFu) text += "/" + std::to_string(PrefixLength(range.mask));
  }
  return text;
}

bool PlanInstall(const InstallProperties& properties, bool haveSettings, const std::string& settings,
                 bool havePassword, InstallPlan& plan, std::string& error) {
  if (!CheckProperties(properties, error)) return false;
  AgentSettings agent;
  if (haveSettings && !ParseAgentSettings(settings, agent, error)) {
    error = "the existing agent.conf: " + error;
    return false;
  }
  if (!haveSettings && properties.allowed.empty()) {
    error = "ALLOWEDHOSTS is required: there are no settings yet, and without allowed hosts the agent refuses "
            "every connection";
    return false;
  }
  if (!havePassword && properties.password.empty()) {
    error = "PASSWORD is required: there is no password file yet";
    return false;
  }
  InstallPlan made;
  if (!properties.port.empty()) ReadPort(properties.port, agent.port);
  std::vector<AddressRange> ranges;
  std::string reason;
  const std::string& allowed = properties.allowed.empty() ? agent.allowed : properties.allowed;
  if (!ParseAddressRanges(allowed, ranges, reason)) {
    error = "the existing agent.conf's allowed hosts: " + reason;
    return false;
  }
  made.remoteAddresses = FormatAddressRanges(ranges);
  if (!properties.allowed.empty()) agent.allowed = made.remoteAddresses;
  if (!properties.bind.empty()) agent.bind = properties.bind;
  // TLS's files are copied in under names of their own, and agent.conf names them; without the
  // properties, the settings and files of an earlier installation stay.
  const bool tls = !properties.tlsCertificate.empty();
  if (tls) {
    agent.tls = true;
    agent.tlsCertificate = kTlsCertificateFile;
    agent.tlsKey = kTlsKeyFile;
    agent.tlsCa = kTlsCaFile;
    ParseClientNames(properties.tlsClients, agent.tlsClients, reason);
    made.tlsFiles = {{kTlsCertificateFile, properties.tlsCertificateText},
                     {kTlsKeyFile, properties.tlsKeyText},
                     {kTlsCaFile, properties.tlsCaText}};
  }
  if (!haveSettings || !properties.port.empty() || !properties.allowed.empty() || !properties.bind.empty() || tls) {
    made.settingsText = FormatAgentSettings(agent);
  }
  if (!properties.password.empty()) made.passwordText = properties.password + "\r\n";
  made.port = agent.port;
  plan = made;
  return true;
}
