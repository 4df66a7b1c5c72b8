// The Windows agent's allowed hosts: addresses and CIDR ranges as the settings give them, and the test of a
// peer's address against them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/address_filter.h"

namespace {

// Parses a literal the test takes to be valid. EXPECT_TRUE reports a refused text but does not
// stop, so the caller still gets a value and the test goes on.
uint32_t Address(const std::string& text) {
  uint32_t address = 0;
  EXPECT_TRUE(ParseAddress(text, address)) << text;
  return address;
}

TEST(ParseAddressRanges, AcceptsAddressesAndRangesBetweenCommasAndBlanks) {
  struct Case {
    std::string text;
    // What each item must become, in the order written. A bare address is a range of one, so its
    // mask is 255.255.255.255. A /12 sets the top 12 bits, eight in the first byte and four in the
    // second (11110000 = 240), which gives 255.240.0.0.
    std::vector<std::pair<std::string, std::string>> ranges;  // network, mask
  } cases[] = {
      {"", {}},
      {" , \t", {}},
      {"192.0.2.10", {{"192.0.2.10", "255.255.255.255"}}},
      {"198.51.100.0/24", {{"198.51.100.0", "255.255.255.0"}}},
      {"192.0.2.10, 198.51.100.0/24", {{"192.0.2.10", "255.255.255.255"}, {"198.51.100.0", "255.255.255.0"}}},
      {"10.0.0.0/8 127.0.0.1\t172.16.0.0/12,", {{"10.0.0.0", "255.0.0.0"}, {"127.0.0.1", "255.255.255.255"},
                                                 {"172.16.0.0", "255.240.0.0"}}},
      {"0.0.0.0/0", {{"0.0.0.0", "0.0.0.0"}}},
      {"203.0.113.7/32", {{"203.0.113.7", "255.255.255.255"}}},
      {"255.255.255.255", {{"255.255.255.255", "255.255.255.255"}}},
  };
  for (const Case& c : cases) {
    std::vector<AddressRange> ranges;
    std::string error;
    ASSERT_TRUE(ParseAddressRanges(c.text, ranges, error)) << c.text << ": " << error;
    // The sizes must match before the loop, since it uses one index for both lists.
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.text;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(FormatAddress(ranges[i].network), c.ranges[i].first) << c.text;
      EXPECT_EQ(FormatAddress(ranges[i].mask), c.ranges[i].second) << c.text;
    }
  }
}

TEST(ParseAddressRanges, RefusesWhatIsNotAnAddressOrRangeAndSaysWhich) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the error
  } cases[] = {
      {"192.0.2.256", "\"192.0.2.256\" is not an IPv4 address"},
      {"192.0.2", "\"192.0.2\" is not an IPv4 address"},
      {"192.0.2.1.5", "is not an IPv4 address"},
      {"192.0.2.010", "is not an IPv4 address"},  // a leading zero reads as octal elsewhere
      {"192.0.2.-1", "is not an IPv4 address"},
      {"192.0..1", "is not an IPv4 address"},
      {"monitor.example", "\"monitor.example\" is not an IPv4 address"},
      {"::1", "is not an IPv4 address"},
      {"192.0.2.10, nagios", "\"nagios\" is not an IPv4 address"},
      {"192.0.2.0/33", "\"192.0.2.0/33\" has a prefix length that is not 0 to 32"},
      {"192.0.2.0/", "has a prefix length that is not 0 to 32"},
      {"192.0.2.0/024", "has a prefix length"},
      {"192.0.2.0/2x", "has a prefix length"},
      {"192.0.2.10/24", "\"192.0.2.10/24\" has bits set beyond its prefix; the range is 192.0.2.0/24"},
      {"10.1.0.0/8", "the range is 10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    std::vector<AddressRange> ranges = {{1, 1}};
    std::string error;
    EXPECT_FALSE(ParseAddressRanges(c.text, ranges, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(ranges.size(), 1u) << c.text << ": the ranges are left as they were";
  }
}

TEST(AddressAllowed, OnlyAddressesWithinARange) {
  std::vector<AddressRange> ranges;
  std::string error;
  ASSERT_TRUE(ParseAddressRanges("192.0.2.10, 198.51.100.0/24", ranges, error)) << error;
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.0.2.10", true},    {"192.0.2.11", false},     {"192.0.2.9", false},   {"198.51.100.0", true},
      {"198.51.100.255", true}, {"198.51.101.0", false},  {"198.51.99.255", false}, {"10.0.0.1", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressAllowed(ranges, Address(c.address)), c.allowed) << c.address;
}

TEST(AddressAllowed, NoRangesRefusesEveryoneAndSlashZeroAllowsEveryone) {
  std::vector<AddressRange> none, all;
  std::string error;
  ASSERT_TRUE(ParseAddressRanges("0.0.0.0/0", all, error)) << error;
  for (const char* a : {"127.0.0.1", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_FALSE(AddressAllowed(none, Address(a))) << a;
    EXPECT_TRUE(AddressAllowed(all, Address(a))) << a;
  }
}

}  // namespace
