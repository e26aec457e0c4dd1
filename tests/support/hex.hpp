// Bytes written as hex, the one way every fixture and test reads and prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

// "20 03 00 00 00" or "E00000" -> {0x20, 0x03, 0x00, 0x00, 0x00}. Upper and lower case alike;
// blanks (space, tab, line feed) may stand between bytes, never inside one. Anything else (a
// character that is no hex digit, a byte split by a blank, an odd number of digits) fails the
// calling test with the whole text and the offending position, and gives no bytes at all.
Bytes hex(std::string_view text);

// {0x20, 0x03} -> "20 03": lower case, one space between bytes. For comparisons: two byte strings
// are equal exactly when their toHex texts are.
std::string toHex(std::span<const std::uint8_t> bytes);

// toHex for messages: at most the first `limit` bytes, then " ... (N bytes)" when there are more.
std::string hexDump(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

}  // namespace fixture
