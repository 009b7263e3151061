// Splits a command text into words by POSIX shell quoting rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Blanks, tabs and line feeds separate words; single quotes keep everything
// to the closing quote; inside double quotes a backslash escapes $ ` " \ and
// a line feed and stays before anything else; outside quotes it escapes the
// next character; a word beginning with '#' starts a comment to the end of
// the line. None on an unclosed quote or a backslash at the very end.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace korvane
