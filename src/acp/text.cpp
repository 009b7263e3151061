/*
 * Leaves the trimming to the UTF-8 helper, adding no rule of its own.
 */
#include "acp/text.hpp"

#include "util/utf8.hpp"

namespace korvane {

std::string_view trim_unicode_whitespace(std::string_view text) { return utf8::trim_white_space(text); }

}  // namespace korvane
