#include "agent/address_filter.h"

namespace {

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A decimal number without sign or leading zeros, at most `high`; false for anything else.
bool ParseSmallNumber(const std::string& text, uint32_t high, uint32_t& value) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= high;
}

// One entry: "a.b.c.d" or "a.b.c.d/n"; a range must name its network, so a typo in the address is not
// silently widened to its whole network.
bool ParseRange(const std::string& text, AddressRange& range, std::string& error) {
  size_t slash = text.find('/');
  uint32_t address = 0, bits = 32;
  if (!ParseAddress(text.substr(0, slash), address)) {
    error = "\"" + text + "\" is not an IPv4 address or a range such as 192.0.2.0/24";
    return false;
  }
  if (slash != std::string::npos && !ParseSmallNumber(text.substr(slash + 1), 32, bits)) {
    error = "\"" + text + "\" has a prefix length that is not 0 to 32";
    return false;
  }
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; /24 gives ~0 << 8,
  // which is 0xFFFFFF00.
  range.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  range.network = address & range.mask;
  if (range.network != address) {
    error = "\"" + text + "\" has bits set beyond its prefix; the range is " + FormatAddress(range.network) +
            "/" + std::to_string(bits);
    return false;
  }
  return true;
}

}  // namespace

bool ParseAddress(const std::string& text, uint32_t& address) {
  address = 0;
  size_t from = 0;
  for (int part = 0; part < 4; ++part) {
    // The fourth part runs to the end of the text, so in "1.2.3.4.5" it is "4.5" and fails on its
    // dot; "1.2.3" fails earlier, for want of a third dot.
    size_t end = part < 3 ? text.find('.', from) : text.size();
    if (end == std::string::npos) return false;
    uint32_t value = 0;
    if (!ParseSmallNumber(text.substr(from, end - from), 255, value)) return false;
    address = address << 8 | value;
    from = end + 1;
  }
  return true;
}

std::string FormatAddress(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool ParseAddressRanges(const std::string& text, std::vector<AddressRange>& ranges, std::string& error) {
  std::vector<AddressRange> parsed;
  for (size_t at = 0; at < text.size();) {
    if (IsSeparator(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    AddressRange range;
    if (!ParseRange(text.substr(at, end - at), range, error)) return false;
    parsed.push_back(range);
    at = end;
  }
  // Assigned only once every entry has parsed, so a failure leaves the caller's list as it was;
  // text with no entries gives an empty list and true.
  ranges = parsed;
  return true;
}

bool AddressAllowed(const std::vector<AddressRange>& ranges, uint32_t address) {
  for (const AddressRange& range : ranges)
    if ((address & range.mask) == range.network) return true;
  return false;
}
