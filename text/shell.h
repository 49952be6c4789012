// Words of commands run by a POSIX shell.
#pragma once

#include <string>

namespace text {

// The text as one shell word: unchanged when it holds only characters no
// shell treats specially, otherwise in single quotes (a quote in it written
// as '\''). Nothing in it is expanded or run.
std::string ShellQuote(const std::string& word);

}  // namespace text
