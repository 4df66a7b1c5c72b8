#include "agent/install_plan.h"

#include <cstdint>

#include "agent/settings.h"

namespace {

void AppendValue(std::string& text, const std::string& value) {
  text += std::to_string(value.size());
  text += ':';
  text += value;
}

// Reads one "LENGTH:BYTES" value at `pos`, moving `pos` past it.
bool ReadValue(const std::string& text, size_t& pos, std::string& value) {
  size_t length = 0;
  size_t digits = 0;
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

int PrefixLength(uint32_t mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

}  // namespace

std::string PackProperties(const InstallProperties& properties) {
  std::string text;
  AppendValue(text, properties.port);
  AppendValue(text, properties.allowed);
  AppendValue(text, properties.bind);
  AppendValue(text, properties.password);
  AppendValue(text, properties.program);
  AppendValue(text, properties.directory);
  return text;
}

bool UnpackProperties(const std::string& text, InstallProperties& properties, std::string& error) {
  size_t pos = 0;
  InstallProperties read;
  if (!ReadValue(text, pos, read.port) || !ReadValue(text, pos, read.allowed) ||
      !ReadValue(text, pos, read.bind) || !ReadValue(text, pos, read.password) || !ReadValue(text, pos, read.program) ||
      !ReadValue(text, pos, read.directory) || pos != text.size()) {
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
  return true;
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
  if (!haveSettings || !properties.port.empty() || !properties.allowed.empty() || !properties.bind.empty()) {
    made.settingsText = FormatAgentSettings(agent);
  }
  if (!properties.password.empty()) made.passwordText = properties.password + "\r\n";
  made.port = agent.port;
  plan = made;
  return true;
}
