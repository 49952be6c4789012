// Hexadecimal digits: encoding bytes, decoding text, percent escapes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace text {

// The lower-case hexadecimal form of bytes, two digits a byte.
std::string HexEncode(std::string_view bytes);

// The bytes of hexadecimal text (either case); fails on a character that
// is not a digit ("invalid byte: U+0067 'g'") or an odd length ("odd
// length hex string").
vardex::Result<std::string> HexDecode(std::string_view hex);

// The value of one hexadecimal digit (either case), or -1.
int HexValue(char c);

// Appends "%XX" with upper-case digits.
void AppendPercentEscape(std::string& out, unsigned char c);

// Query (form) escaping: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// Percent encoding of everything but letters, digits and "-_.~" (a blank
// becomes "%20").
std::string PercentEncode(std::string_view text);

}  // namespace text
