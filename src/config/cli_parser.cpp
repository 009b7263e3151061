/*
 * Parses an argument list against a declared tree of commands and renders the help, usage and
 * error texts for it. parse() starts a LevelParser on the root; it checks each value with
 * convert() and files it in Matches under the argument's id. At a subcommand name, a child
 * LevelParser takes the remaining arguments and fills nested Matches. When a level ends, finish()
 * fills the gaps from environment values and defaults, then reports what is still missing. Help,
 * version and errors come back as a ParseResult with text, status and stream, so printing and
 * exiting stay with the caller.
 */
#include "config/cli_parser.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane::cli {

namespace {

constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr const char* kHelpSubcommandArgHelp = "Print help for the subcommand(s)";
constexpr const char* kIndent = "          ";

// The message carries no "error: " prefix and a tip no "tip: ", since format_error adds both.
struct UsageError {
  std::string message;
  std::vector<std::string> tips;
};

// A lone "-" is not a flag and can be a value or a positional, while "--" and "-5" count as flags.
// A value such as -5 therefore has to be attached: `--name=-5`.
bool looks_like_flag(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

// How an argument is named in messages: "--name <NAME>", "--flag", "<NAME>".
std::string display(const Arg& arg) {
  switch (arg.kind) {
    case ArgKind::Flag:
      return "--" + arg.long_name;
    case ArgKind::Positional:
      return "<" + arg.value_name + ">";
    default:
      return "--" + arg.long_name + " <" + arg.value_name + ">";
  }
}

// Keeps empty pieces and does not trim: "a,,b" gives "a", "", "b", and "" gives one empty string.
// The result has at least one element.
std::vector<std::string> split_commas(const std::string& value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

bool has_described_values(const Arg& arg) {
  return std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                     [](const PossibleValue& v) { return !v.help.empty(); });
}

// Short and long help differ only when some option's possible values carry
// descriptions.
bool forms_differ(const Command& cmd) { return std::any_of(cmd.args.begin(), cmd.args.end(), has_described_values); }

std::vector<std::string> value_names(const std::vector<PossibleValue>& values) {
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.name);
  return names;
}

// "invalid value 'x' for ..."; a value from a hidden variable is never echoed.
std::string invalid_value(const std::string& raw, bool hide, const std::string& shown_as) {
  return hide ? "invalid value for '" + shown_as + "'"
              : "invalid value '" + utf8_lossy(raw) + "' for '" + shown_as + "'";
}

// `hide` is set for a value that came from a hidden environment variable; the allowed names are
// still listed then, as they belong to the definition.
UsageError invalid_choice(const std::string& raw, bool hide, const std::string& shown_as,
                          const std::vector<std::string>& names) {
  UsageError e{invalid_value(raw, hide, shown_as) + "\n  [possible values: " + join(names, ", ") + "]", {}};
  // No tip for a hidden value, because naming its closest match would give away roughly what it
  // contains.
  if (hide) return e;
  if (auto near = closest_match(raw, names)) e.tips.push_back("a similar value exists: '" + *near + "'");
  return e;
}

// Accepts plain decimal digits only; a sign, a space or a decimal point is an invalid digit.
// Returns nothing when the text fits, and the caller stores the text itself rather than the
// number.
std::optional<UsageError> check_u64(const Arg& arg, const std::string& raw, bool hide) {
  const char* reason = nullptr;
  if (raw.empty()) {
    reason = "cannot parse integer from empty string";
  } else if (!std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    reason = "invalid digit found in string";
  } else {
    std::uint64_t v = 0;
    for (char c : raw) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently. For the maximum,
      // 18446744073709551615, the last step has v = 1844674407370955161 and d = 5, the limit is
      // that same number and it passes; with a last digit of 6 the limit drops by one and the
      // value is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        reason = "number too large to fit in target type";
        break;
      }
      v = v * 10 + d;
    }
  }
  if (!reason) return std::nullopt;
  return UsageError{invalid_value(raw, hide, display(arg)) + ": " + reason, {}};
}

// Converts and checks one raw value (from the command line or the
// environment) and returns the stored values of that occurrence. `hide`
// keeps the value out of error messages.
std::variant<std::vector<std::string>, UsageError> convert(const Arg& arg, const std::string& raw, bool hide) {
  // Names neither the argument nor its bytes, so it fits hidden values as well.
  const UsageError bad_utf8{"invalid UTF-8 was detected in one or more arguments", {}};
  if (arg.kind == ArgKind::Flag) {
    // Only an environment variable can give a flag a value.
    if (raw == "true" || raw == "false") return std::vector<std::string>{raw};
    // The spelling is exact, so "1" or "TRUE" is refused. A flag's default text passes through the
    // same test when finish() stores it.
    return invalid_choice(raw, hide, display(arg), {"true", "false"});
  }
  // A list is checked for UTF-8 and split; `arg.type` is not consulted, so a type set on a list
  // would have no effect.
  if (arg.kind == ArgKind::List) {
    if (!is_valid_utf8(raw)) return bad_utf8;
    return split_commas(raw);
  }
  switch (arg.type) {
    case ValueType::Text:
      if (!is_valid_utf8(raw)) return bad_utf8;
      break;
    case ValueType::Path:
      // Paths are not tested for UTF-8, since a file name may hold other bytes. Refusing the empty
      // text here upholds the "never empty" rule for the path fields in config/cli.hpp.
      if (raw.empty()) return UsageError{"a value is required for '" + display(arg) + "' but none was supplied", {}};
      break;
    case ValueType::U64:
      if (auto e = check_u64(arg, raw, hide)) return *e;
      break;
    case ValueType::Choice: {
      if (!is_valid_utf8(raw)) return bad_utf8;
      auto names = value_names(arg.possible_values);
      // The comparison is exact and sensitive to case.
      if (std::find(names.begin(), names.end(), raw) == names.end()) return invalid_choice(raw, hide, display(arg), names);
      break;
    }
  }
  return std::vector<std::string>{raw};
}

std::string format_error(const Command& cmd, const std::string& path, const UsageError& e) {
  std::string out = "error: " + e.message + "\n";
  for (const auto& tip : e.tips) out += "\n  tip: " + tip + "\n";
  out += "\nUsage: " + render_usage(cmd, path) + "\n\nFor more information, try '--help'.\n";
  return out;
}

// Leaves `matches` unset, which sets such a result apart from the successful one built in parse().
ParseResult exit_with(std::string text, int status, bool to_stderr) {
  ParseResult r;
  r.status = status;
  r.text = std::move(text);
  r.to_stderr = to_stderr;
  return r;
}

ParseResult usage_error(const Command& cmd, const std::string& path, const UsageError& e) {
  return exit_with(format_error(cmd, path, e), 2, true);
}

// The generated `help` subcommand, as a command of its own so that its help
// and usage render like any other.
Command help_subcommand() {
  // Used only for rendering; the words after `help` are read by run_help_subcommand. Turning off
  // help_flag keeps the "-h, --help" entry out of its own help.
  Command c;
  c.name = "help";
  c.help_flag = false;
  c.about = kHelpSubcommandAbout;
  Arg names = Arg::positional("command");
  // The kind changes after positional() has cleared the long name. A list without a long name is
  // what the renderers show as "[COMMAND]...".
  names.kind = ArgKind::List;
  names.value_name = "COMMAND";
  names.help = kHelpSubcommandArgHelp;
  c.args.push_back(std::move(names));
  return c;
}

std::vector<std::string> subcommand_names(const Command& cmd) {
  std::vector<std::string> names;
  for (const auto& s : cmd.subcommands) names.push_back(s.name);
  // Added by hand because the generated command is not among `cmd.subcommands`, yet it should be
  // listed and suggested like the others.
  names.push_back("help");
  return names;
}

UsageError unrecognized_subcommand(const Command& cmd, const std::string& given) {
  UsageError e{"unrecognized subcommand '" + utf8_lossy(given) + "'", {}};
  if (auto near = closest_match(given, subcommand_names(cmd))) e.tips.push_back("a similar subcommand exists: '" + *near + "'");
  return e;
}

// `help [COMMAND]...`: the long help of the command the names lead to.
ParseResult run_help_subcommand(const Command& cmd, const std::string& path, const std::vector<std::string>& names) {
  // Walks down one name at a time, extending the path for the usage line along the way. Everything
  // after `help` is taken as a name, so an option there is reported as an unrecognized subcommand.
  const Command* target = &cmd;
  std::string target_path = path;
  // Declared outside the loop because `target` may point to it until the help is rendered.
  Command help_cmd;
  for (const auto& name : names) {
    // `help` is special only directly below the starting command: `help help` shows the help of
    // the help command, while `help run help` looks for a subcommand of `run`.
    if (name == "help" && target == &cmd) {
      help_cmd = help_subcommand();
      target = &help_cmd;
      target_path += " help";
      continue;
    }
    const Command* sub = target == &help_cmd ? nullptr : target->find_subcommand(name);
    // The error is rendered for the command reached so far, so its usage line and tip fit the
    // place where the name went wrong.
    if (!sub) return usage_error(*target, target_path, unrecognized_subcommand(*target, name));
    target = sub;
    target_path += " " + name;
  }
  return exit_with(render_help(*target, target_path, true), 0, false);
}

// Handles one command level. It keeps references to the definition and to the matches it fills, so
// both must outlive it and the definition must not change meanwhile. An id present in `out_` means
// "already given", which the duplicate checks and finish() build on. After a failure `out_` may be
// partly filled.
class LevelParser {
 public:
  LevelParser(const Command& cmd, std::string path, Matches& out) : cmd_(cmd), path_(std::move(path)), out_(out) {}

  // Returns an exit result, or none when the arguments from `i` on parsed.
  std::optional<ParseResult> run(const std::vector<std::string>& args, std::size_t i) {
    // Definition order decides which bare word goes to which positional.
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd_.args)
      if (a.kind == ArgKind::Positional) positionals.push_back(&a);
    std::size_t next_positional = 0;
    bool only_positionals = false;

    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Only the first "--" is dropped; a later one is an ordinary positional value. This test
      // precedes the next one, which would take "--" for an option with an empty name.
      if (!only_positionals && a == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && a.rfind("--", 0) == 0) {
        if (auto r = long_arg(args, i)) return r;
        continue;
      }
      if (!only_positionals && looks_like_flag(a)) {
        // Answers at once, so whatever follows is not checked and missing required arguments do
        // not matter. Other short options, including joined ones, are refused.
        if (a == "-h") return exit_with(render_help(cmd_, path_, false), 0, false);
        if (a == "-V" && !cmd_.version.empty()) return version();
        return error({"unexpected argument '" + utf8_lossy(a) + "' found", {}});
      }
      // Where subcommands exist, the first bare word has to name one. Options of this level must
      // therefore come before it, because the child reads everything after it.
      if (!cmd_.subcommands.empty() && !only_positionals) {
        if (a == "help") return run_help_subcommand(cmd_, path_, {args.begin() + i + 1, args.end()});
        const Command* sub = cmd_.find_subcommand(a);
        if (!sub) return error(unrecognized_subcommand(cmd_, a));
        out_.subcommand_name = a;
        // The nested matches are allocated before the child is built, as it stores a reference to
        // them.
        out_.subcommand_matches = std::make_unique<Matches>();
        LevelParser child(*sub, path_ + " " + a, *out_.subcommand_matches);
        if (auto r = child.run(args, i + 1)) return r;
        // The child has read all remaining arguments, so the loop ends here, and this level still
        // runs its own finish(). An error in the child is thus reported before one at this level.
        break;
      }
      // Each positional takes a single value; one word more than there are positionals is an
      // error.
      if (next_positional >= positionals.size())
        return error({"unexpected argument '" + utf8_lossy(a) + "' found", {}});
      const Arg& p = *positionals[next_positional++];
      if (auto r = store(p, a)) return r;
    }
    return finish();
  }

 private:
  ParseResult version() const { return exit_with(cmd_.name + " " + cmd_.version + "\n", 0, false); }
  ParseResult error(const UsageError& e) const { return usage_error(cmd_, path_, e); }

  // Candidates for the "similar argument" tip, including the generated help and version options
  // where this command has them.
  std::vector<std::string> long_names() const {
    std::vector<std::string> names;
    for (const auto& a : cmd_.args)
      if (!a.long_name.empty()) names.push_back(a.long_name);
    if (cmd_.help_flag) names.push_back("help");
    if (!cmd_.version.empty()) names.push_back("version");
    return names;
  }

  // `i` is a reference because a value in the next argument is consumed here; the caller's loop
  // then steps past it.
  std::optional<ParseResult> long_arg(const std::vector<std::string>& args, std::size_t& i) {
    const std::string body = args[i].substr(2);
    // Splits at the first "=", so `--name=a=b` yields the value "a=b". `--name=` attaches an empty
    // value, which differs from attaching none.
    const auto eq = body.find('=');
    const std::string name = body.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = body.substr(eq + 1);

    // Dereferences `attached`, so it may be called only after testing that a value is attached.
    auto no_value_expected = [&](const std::string& shown) {
      return error(
          {"unexpected value '" + utf8_lossy(*attached) + "' for '" + shown + "' found; no more were expected", {}});
    };
    // The generated names are tested before the declared ones and would win over an argument of
    // the same name.
    if (name == "help" && cmd_.help_flag) {
      if (attached) return no_value_expected("--help");
      return exit_with(render_help(cmd_, path_, true), 0, false);
    }
    if (name == "version" && !cmd_.version.empty()) {
      if (attached) return no_value_expected("--version");
      return version();
    }
    const Arg* arg = cmd_.find_long(name);
    if (!arg) {
      UsageError e{"unexpected argument '--" + utf8_lossy(name) + "' found", {}};
      if (auto near = closest_match(name, long_names())) e.tips.push_back("a similar argument exists: '--" + *near + "'");
      return error(e);
    }
    if (arg->kind == ArgKind::Flag) {
      if (attached) return no_value_expected(display(*arg));
      // At this point `out_` holds command-line values only, since finish() runs after the loop; a
      // value from the environment cannot be mistaken for a repetition.
      if (out_.contains(arg->id)) return twice(*arg);
      out_.args[arg->id] = ArgValues{ValueSource::CommandLine, {{"true"}}};
      return std::nullopt;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && !looks_like_flag(args[i + 1])) {
      value = args[++i];
    } else {
      UsageError e{"a value is required for '" + display(*arg) + "' but none was supplied", {}};
      if (i + 1 < args.size() && args[i + 1] != "--")
        e.tips.push_back("to pass '" + utf8_lossy(args[i + 1]) + "' as a value, use '--" + arg->long_name + "=" +
                         utf8_lossy(args[i + 1]) + "'");
      return error(e);
    }
    // Lists may repeat and gather their occurrences. For a plain option, a repetition is reported
    // before the second value is even checked.
    if (arg->kind == ArgKind::Option && out_.contains(arg->id)) return twice(*arg);
    return store(*arg, value);
  }

  ParseResult twice(const Arg& arg) const {
    return error({"the argument '" + display(arg) + "' cannot be used multiple times", {}});
  }

  std::optional<ParseResult> store(const Arg& arg, const std::string& raw, ValueSource source = ValueSource::CommandLine) {
    // Hiding applies to values from the environment only; one typed on the command line is echoed
    // in errors even if its variable is hidden. Converting before touching `out_` means a refused
    // value leaves no entry behind.
    auto converted = convert(arg, raw, source == ValueSource::Env && arg.env_hidden);
    if (auto* e = std::get_if<UsageError>(&converted)) return error(*e);
    auto& slot = out_.args[arg.id];
    slot.source = source;
    slot.occurrences.push_back(std::move(std::get<0>(converted)));
    return std::nullopt;
  }

  // Environment fallbacks, defaults and required checks for every argument
  // the command line left out.
  std::optional<ParseResult> finish() {
    std::vector<std::string> missing;
    for (const auto& arg : cmd_.args) {
      // Anything given on the command line wins as a whole: list values from the environment or
      // the default are not added to it.
      if (out_.contains(arg.id)) continue;
      // A variable that holds a value is used even if the text is empty, and a bad one is an
      // error; the default is no fallback for it.
      if (arg.env_value) {
        if (auto r = store(arg, *arg.env_value, ValueSource::Env)) return r;
      } else if (arg.default_value) {
        if (auto r = store(arg, *arg.default_value, ValueSource::Default)) return r;
      } else if (arg.required) {
        // Collected instead of returned at once, so that one message names every missing argument.
        missing.push_back("  " + display(arg));
      }
    }
    if (!missing.empty())
      return error({"the following required arguments were not provided:\n" + join(missing, "\n"), {}});
    if (cmd_.subcommand_required && out_.subcommand_name.empty())
      return error({"a subcommand is required but one was not provided\n  [subcommands: " +
                        join(subcommand_names(cmd_), ", ") + "]",
                    {}});
    return std::nullopt;
  }

  const Command& cmd_;
  std::string path_;
  Matches& out_;
};

// Builds the bracketed remarks behind an argument's help. A visible variable is shown with its
// current value, or with nothing after "=" when it is unset; a hidden one by name alone.
std::string notes(const Arg& arg, bool long_form) {
  std::vector<std::string> parts;
  if (arg.env_name) {
    if (arg.env_hidden)
      parts.push_back("[env: " + *arg.env_name + "]");
    else
      parts.push_back("[env: " + *arg.env_name + "=" + utf8_lossy(arg.env_value.value_or("")) + "]");
  }
  if (arg.default_value && arg.kind != ArgKind::Flag) parts.push_back("[default: " + *arg.default_value + "]");
  // The long form skips this for described values, because arg_entry lists them one by one with
  // their descriptions.
  if (!arg.possible_values.empty() && !(long_form && has_described_values(arg)))
    parts.push_back("[possible values: " + join(value_names(arg.possible_values), ", ") + "]");
  return join(parts, " ");
}

// Lays out the head on one line and the help with its notes on the next, ten spaces in. With
// neither help nor notes, only the head line is written.
std::string entry(const std::string& head, const std::string& help, const std::string& note_text) {
  std::string out = "  " + head + "\n";
  std::string body = help;
  if (!note_text.empty()) body += (body.empty() ? "" : " ") + note_text;
  if (!body.empty()) out += kIndent + body + "\n";
  return out;
}

std::string arg_entry(const Arg& arg, bool long_form) {
  std::string head;
  if (arg.kind == ArgKind::Positional) {
    head = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
  } else if (arg.kind == ArgKind::List && arg.long_name.empty()) {
    head = "[" + arg.value_name + "]...";
  } else {
    // The four extra spaces take the room of "-h, ", so long names line up with those of the
    // generated entries.
    head = "    " + display(arg);
  }
  std::string out = entry(head, arg.help, notes(arg, long_form));
  if (long_form && has_described_values(arg)) {
    out += std::string("\n") + kIndent + "Possible values:\n";
    for (const auto& v : arg.possible_values)
      out += std::string(kIndent) + "- " + v.name + (v.help.empty() ? "" : ": " + v.help) + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace

// --- Arg ---------------------------------------------------------------------

Arg Arg::option(std::string id) {
  Arg a;
  a.kind = ArgKind::Option;
  // Must come before the next line, which moves `id` away.
  a.named_after(id);
  a.id = std::move(id);
  return a;
}

Arg Arg::list(std::string id) {
  Arg a = option(std::move(id));
  a.kind = ArgKind::List;
  return a;
}

Arg Arg::flag(std::string id) {
  Arg a = option(std::move(id));
  a.kind = ArgKind::Flag;
  return a;
}

Arg Arg::positional(std::string id) {
  Arg a = option(std::move(id));
  a.kind = ArgKind::Positional;
  // An empty long name is the mark of a positional: find_long skips it and the help puts it under
  // "Arguments".
  a.long_name.clear();
  return a;
}

// Derives both names from the id: "job_timeout_secs" gives the flag name "job-timeout-secs" and
// the value name "JOB_TIMEOUT_SECS". The cast to unsigned char is needed because std::toupper is
// undefined for negative values.
Arg& Arg::named_after(const std::string& field) {
  long_name = field;
  std::replace(long_name.begin(), long_name.end(), '_', '-');
  value_name = field;
  for (auto& c : value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *this;
}
Arg& Arg::with_long(std::string name) { long_name = std::move(name); return *this; }
Arg& Arg::with_value_name(std::string name) { value_name = std::move(name); return *this; }
Arg& Arg::with_help(std::string text) { help = std::move(text); return *this; }
Arg& Arg::with_type(ValueType t) { type = t; return *this; }
// Stores the value it is handed and reads no environment itself. An empty optional means the
// variable is unset; its name is still shown in help.
Arg& Arg::with_env(std::string name, std::optional<std::string> value, bool hidden) {
  env_name = std::move(name);
  env_value = std::move(value);
  env_hidden = hidden;
  return *this;
}
Arg& Arg::with_default(std::string text) { default_value = std::move(text); return *this; }
Arg& Arg::with_possible_values(std::vector<PossibleValue> values) {
  type = ValueType::Choice;
  possible_values = std::move(values);
  return *this;
}
Arg& Arg::set_required(bool on) { required = on; return *this; }

// --- Command -----------------------------------------------------------------

Command& Command::arg(Arg a) {
  args.push_back(std::move(a));
  return *this;
}

Command& Command::subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

// The pointer leads into `subcommands` and is invalid once another is added. The generated `help`
// is not found here, so callers treat it separately.
const Command* Command::find_subcommand(const std::string& n) const {
  for (const auto& s : subcommands)
    if (s.name == n) return &s;
  return nullptr;
}

// Skipping empty names matters for input like `--=x`, whose name part is empty and would otherwise
// match a positional.
const Arg* Command::find_long(const std::string& n) const {
  for (const auto& a : args)
    if (!a.long_name.empty() && a.long_name == n) return &a;
  return nullptr;
}

// --- Matches -----------------------------------------------------------------

std::optional<std::string> Matches::take_one(const std::string& id) {
  // Hands out the first value and erases the whole entry, so further values are dropped and a
  // second call returns nothing. The string is moved out before the erase, which destroys the
  // entry.
  auto it = args.find(id);
  if (it == args.end() || it->second.occurrences.empty() || it->second.occurrences.front().empty()) return std::nullopt;
  std::string v = std::move(it->second.occurrences.front().front());
  args.erase(it);
  return v;
}

// Leaves the entry in place, unlike take_one. An absent flag reads as false, so a flag needs no
// default.
bool Matches::get_flag(const std::string& id) const {
  const ArgValues* v = find(id);
  return v && !v->occurrences.empty() && !v->occurrences.back().empty() && v->occurrences.back().back() == "true";
}

const ArgValues* Matches::find(const std::string& id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}

// --- parsing and rendering -----------------------------------------------------

ParseResult parse(const Command& root, const std::vector<std::string>& args, const std::string& program) {
  // Applies to the root alone; a subcommand without arguments goes through the normal checks. The
  // help goes to stderr with status 2, as for a usage error.
  if (args.empty() && root.help_when_called_without_args) return exit_with(render_help(root, program, false), 2, true);
  Matches matches;
  LevelParser top(root, program, matches);
  if (auto r = top.run(args, 0)) return std::move(*r);
  ParseResult ok;
  ok.matches = std::move(matches);
  return ok;
}

std::string render_error(const Command& cmd, const std::string& path, const std::string& message) {
  return format_error(cmd, path, UsageError{message, {}});
}

std::string render_usage(const Command& cmd, const std::string& path) {
  std::string out = path;
  // Optional options are folded into "[OPTIONS]" while required ones are spelled out, followed by
  // positionals and the subcommand slot. `exec`, for example, renders as "korvane-worker exec
  // [OPTIONS] <INSTRUCTIONS>". The generated help and version options do not count.
  bool has_optional = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return a.kind != ArgKind::Positional && !a.long_name.empty() && !a.required;
  });
  if (has_optional) out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.kind != ArgKind::Positional && !a.long_name.empty() && a.required) out += " " + display(a);
  for (const auto& a : cmd.args) {
    if (a.kind == ArgKind::Positional)
      out += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    else if (a.long_name.empty())
      out += " [" + a.value_name + "]...";
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(const Command& cmd, const std::string& path, bool long_form) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + render_usage(cmd, path) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
    rows.emplace_back("help", kHelpSubcommandAbout);
    // Pads names to the longest one plus two spaces. With "register" (8) as the longest, "run"
    // gets 8 - 3 + 2 = 7 spaces before its description.
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += "\nCommands:\n";
    for (const auto& [name, about] : rows) out += "  " + name + std::string(width - name.size() + 2, ' ') + about + "\n";
  }

  std::string arguments, options;
  for (const auto& a : cmd.args) {
    if (a.long_name.empty())
      arguments += arg_entry(a, long_form);
    else
      options += arg_entry(a, long_form);
  }
  if (cmd.help_flag) {
    std::string text = "Print help";
    // Points to the other form only where the two differ, that is, where an argument has described
    // values.
    if (forms_differ(cmd)) text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    options += entry("-h, --help", text, "");
  }
  if (!cmd.version.empty()) options += entry("-V, --version", "Print version", "");

  if (!arguments.empty()) out += "\nArguments:\n" + arguments;
  // An argument with a list of described values ends in an empty line; the loop below trims the
  // end of the text to a single line break.
  if (!options.empty()) out += "\nOptions:\n" + options;
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  return out;
}

// Fills a table in which d[i][j] is the number of edits from the first i bytes of `a` to the first
// j bytes of `b`. Row and column 0 are pure deletions and insertions. It counts bytes, so one
// non-ASCII character can cost several edits.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapping two neighbouring characters costs one edit instead of two: "rnu" against "run"
      // takes d[1][1] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

// Returns nothing when no candidate is near enough. The limit grows with the candidate's length:
// "run" (3) allows one edit and "register" (8) allows two, while a name of one or two letters
// needs an exact match.
std::optional<std::string> closest_match(const std::string& given, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& c : candidates) {
    std::size_t dist = edit_distance(given, c);
    // Close enough to be a typo: at most two edits, and few for a short name.
    if (dist > 2 || dist * 3 > c.size()) continue;
    // The strict comparison keeps the earlier candidate on a tie, so the order of definition
    // decides.
    if (!best || dist < best_distance) {
      best = c;
      best_distance = dist;
    }
  }
  return best;
}

}  // namespace korvane::cli
