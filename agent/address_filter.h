// Which peers the agent serves: IPv4 addresses and CIDR ranges from its settings.
#ifndef EVENTLOG_AGENT_ADDRESS_FILTER_H_
#define EVENTLOG_AGENT_ADDRESS_FILTER_H_

#include <cstdint>
#include <string>
#include <vector>

/// One address or CIDR range, in host byte order; a single address has the mask 0xFFFFFFFF.
struct AddressRange {
  uint32_t network = 0;
  uint32_t mask = 0;
};

/// Parses one dotted IPv4 address ("192.0.2.10": four decimal parts 0..255, no leading zeros); false if not one.
bool ParseAddress(const std::string& text, uint32_t& address);
/// The dotted form of an address in host byte order.
std::string FormatAddress(uint32_t address);
/// Parses addresses and CIDR ranges separated by commas and/or blanks; false with the reason in `error`.
bool ParseAddressRanges(const std::string& text, std::vector<AddressRange>& ranges, std::string& error);
/// Whether `address` (host byte order) lies in one of the ranges.
bool AddressAllowed(const std::vector<AddressRange>& ranges, uint32_t address);

#endif  // EVENTLOG_AGENT_ADDRESS_FILTER_H_
