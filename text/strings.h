// Small text helpers shared by the template engine and the duration parser.
#pragma once

#include <string>
#include <string_view>

namespace text {

// ASCII white space: blank, tab, line feed, carriage return, vertical tab,
// form feed.
inline constexpr std::string_view kSpace = " \t\r\n\v\f";

// s without leading and trailing characters of set.
std::string_view TrimSpace(std::string_view s, std::string_view set = kSpace);

// The text in double quotes, with quotes, backslashes and control characters
// escaped and invalid UTF-8 bytes written as \xNN, so an error message shows
// exactly what the user wrote.
std::string Quote(std::string_view s);

// Appends one byte as Quote writes an ASCII one: quote, backslash and
// control characters escaped, anything else as it is.
void AppendQuotedByte(std::string& out, unsigned char c);

// s with its control characters shown escaped (a line feed as \n, ESC as
// \x1b, a C1 control or a byte that is not UTF-8 as \xNN), everything else
// as it is: text from a peer can then neither colour a terminal nor start
// a line of its own.
std::string EscapeControls(std::string_view s);

// Length of the valid UTF-8 sequence at the start of s, or 0 when s does not
// begin with one (or is empty).
size_t Utf8SequenceLength(std::string_view s);

}  // namespace text
