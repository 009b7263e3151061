/*
 * Tests an environment by loading each locale category on its own with newlocale, under the name
 * setlocale would pick for it, so the process's own locale stays untouched.
 */
#include "platform/locale.hpp"

#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <optional>

namespace korvane::platform {

namespace {

struct Category {
  int mask;
  const char* variable;
};

// Every category that setlocale(LC_ALL, "") loads; one that is not
// installed makes that call fail as a whole and leaves the program in "C".
constexpr Category kCategories[] = {
    {LC_CTYPE_MASK, "LC_CTYPE"},       {LC_NUMERIC_MASK, "LC_NUMERIC"},   {LC_TIME_MASK, "LC_TIME"},
    {LC_COLLATE_MASK, "LC_COLLATE"},   {LC_MONETARY_MASK, "LC_MONETARY"}, {LC_MESSAGES_MASK, "LC_MESSAGES"},
#ifdef LC_PAPER_MASK
    {LC_PAPER_MASK, "LC_PAPER"},       {LC_NAME_MASK, "LC_NAME"},         {LC_ADDRESS_MASK, "LC_ADDRESS"},
    {LC_TELEPHONE_MASK, "LC_TELEPHONE"}, {LC_MEASUREMENT_MASK, "LC_MEASUREMENT"},
    {LC_IDENTIFICATION_MASK, "LC_IDENTIFICATION"},
#endif
};

// An empty value counts as unset, as it does for setlocale, and the search goes on to a later
// entry of the same name.
std::optional<std::string> non_empty(const EnvPairs& env, std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name && !value.empty()) return value;
  return std::nullopt;
}

}  // namespace

bool env_gives_utf8_locale(const EnvPairs& env) {
  const std::optional<std::string> all = non_empty(env, "LC_ALL");
  const std::string lang = non_empty(env, "LANG").value_or("C");
  for (const Category& category : kCategories) {
    // With LC_ALL unset, LC_TIME=de_DE.UTF-8 and LANG=C.UTF-8, LC_TIME is tried as de_DE.UTF-8 and
    // a category without its own variable as C.UTF-8.
    const std::string name = all ? *all : non_empty(env, category.variable).value_or(lang);
    locale_t loc = ::newlocale(category.mask, name.c_str(), static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    // Only LC_CTYPE decides the character set. The text is compared before freelocale, since it
    // may belong to `loc`.
    const bool utf8 = category.mask != LC_CTYPE_MASK || std::strcmp(::nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
    ::freelocale(loc);
    if (!utf8) return false;
  }
  return true;
}

void force_utf8_locale(EnvPairs& env) {
  // Drops duplicates too, so no earlier LC_ALL can win over the one appended.
  std::erase_if(env, [](const auto& entry) { return entry.first == "LC_ALL"; });
  env.emplace_back("LC_ALL", std::string(kUtf8Locale));
}

}  // namespace korvane::platform
