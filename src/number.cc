/*
 * Gathers the digits in a wider type, then applies the sign; text without leading digits gives 0.
 */
#include "number.h"

#include <climits>

int ReadInt(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // One above INT_MAX, so that a negative number can reach INT_MIN.
  const long long limit = static_cast<long long>(INT_MAX) + 1;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamped at each digit, so the next multiplication cannot overflow.
    if (value > limit) value = limit;
  }
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}
