/*
 * Converts between bytes and hex text. Parsing goes through the text once and stops at the first
 * error, where malformed reports the test failure and supplies the empty result. Empty or blank
 * text gives the same result, so only the failure tells them apart.
 */
#include "hex.hpp"

#include <gtest/gtest.h>

namespace fixture {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

Bytes malformed(std::string_view text, std::size_t at, const char* what) {
  ADD_FAILURE() << "malformed hex: " << what << " at position " << at << " of \"" << text << "\"";
  return {};
}

}  // namespace

Bytes hex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    const int high = digitValue(text[i]);
    if (high < 0) return malformed(text, i, "not a hex digit");
    // Checked before the second digit is read, which would otherwise lie past the end of the view.
    if (i + 1 == text.size()) return malformed(text, i, "odd number of digits");
    const int low = digitValue(text[i + 1]);
    if (low < 0) {
      return malformed(text, i + 1,
                       isBlank(text[i + 1]) ? "a byte split or an odd number of digits" : "not a hex digit");
    }
    // "C8" gives 12 and 8, so 12 << 4 | 8 = 200.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  // Two digits and at most one space per byte.
  out.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string hexDump(std::span<const std::uint8_t> bytes, std::size_t limit) {
  // With limit 64, 64 bytes print whole; 65 print the first 64 and then " ... (65 bytes)".
  if (bytes.size() <= limit) return toHex(bytes);
  return toHex(bytes.first(limit)) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace fixture
