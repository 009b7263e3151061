// The locale that the worker's own helper programs run under. Input and
// output names are UTF-8 (Chinese drawing names are the normal case), and a
// program that takes its character set from a locale that is unset, "C",
// "POSIX" or not installed cannot read or make such names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace korvane::platform {

// Built into the C library (glibc 2.35 and later), so it is there without
// any locale package.
inline constexpr std::string_view kUtf8Locale = "C.UTF-8";

// True when a program that sets its locale from `env` (as setlocale(LC_ALL,
// "") does: LC_ALL, else the category's own variable, else LANG, else "C")
// finds every category installed and a UTF-8 character set.
bool env_gives_utf8_locale(const EnvPairs& env);

// Sets LC_ALL to kUtf8Locale in `env`, in place of any LC_ALL there.
void force_utf8_locale(EnvPairs& env);

}  // namespace korvane::platform
