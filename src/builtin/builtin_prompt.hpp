// The built-in CAD agent kestrelyn (墨岫 / Kestrelyn): its fixed prompt and
// how the prompt is filled for one job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// 36 lines, each ending with CR LF. Placeholders: {{drawings}} once,
// {{outputs}} five times, {{work}} twice, {{report_language}} twice.
extern const std::string_view BUILTIN_PROMPT;

// The language the report is asked for: "English" for the locale "en",
// Simplified Chinese for anything else.
std::string_view report_language(std::string_view locale);

// One "  - `{}`" line per drawing path as given.
std::vector<std::string> drawing_list_lines(const std::vector<std::string>& paths);

// Replaces every placeholder in turn (drawings, outputs, work, report
// language), each a plain left-to-right replace-all over the text the step
// before left, so a later placeholder is filled inside earlier insertions too.
std::string fill_builtin_prompt(std::string_view drawings, std::string_view outputs, std::string_view work,
                                std::string_view language);

// Every non-overlapping occurrence of `from`, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace korvane
