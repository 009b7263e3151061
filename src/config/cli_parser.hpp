// A small declarative command-line parser: commands with subcommands,
// long options with value names, environment fallbacks and defaults, flags,
// comma-split list options and positionals, with generated help, version and
// usage errors. It never prints or exits: `parse` returns either the matches
// or the text to print, the stream and the exit status, so a definition can
// be tested on argument vectors alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::cli {

enum class ArgKind {
  Option,      // --name VALUE, once
  List,        // --name VALUE, any number of times; every value split at ','
  Flag,        // --name, no value
  Positional,  // by place
};

enum class ValueType {
  Text,    // valid UTF-8, may be empty
  Path,    // any bytes, never empty
  U64,     // decimal digits that fit in 64 bits
  Choice,  // one of the possible values, exactly
};

struct PossibleValue {
  std::string name;
  std::string help;
};

struct Arg {
  std::string id;  // key in the matches
  ArgKind kind = ArgKind::Option;
  ValueType type = ValueType::Text;
  std::string long_name;   // without "--"; empty for positionals
  std::string value_name;  // shown as <VALUE_NAME>
  std::string help;
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;  // the variable's value when the definition was built
  bool env_hidden = false;               // help shows the name alone, never the value
  std::optional<std::string> default_value;
  std::vector<PossibleValue> possible_values;
  bool required = false;

  static Arg option(std::string id);
  static Arg list(std::string id);
  static Arg flag(std::string id);
  static Arg positional(std::string id);

  // Long name from the id ('_' becomes '-'), value name the id in capitals.
  Arg& named_after(const std::string& field);
  Arg& with_long(std::string name);
  Arg& with_value_name(std::string name);
  Arg& with_help(std::string text);
  Arg& with_type(ValueType t);
  // `value` is the variable's current value (none when unset).
  Arg& with_env(std::string name, std::optional<std::string> value, bool hidden = false);
  Arg& with_default(std::string text);
  Arg& with_possible_values(std::vector<PossibleValue> values);
  Arg& set_required(bool on = true);
};

struct Command {
  std::string name;
  std::string version;  // empty: no -V/--version
  std::string about;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_called_without_args = false;
  bool help_flag = true;  // generated -h/--help

  Command& arg(Arg a);
  Command& subcommand(Command c);
  const Command* find_subcommand(const std::string& name) const;
  const Arg* find_long(const std::string& name) const;
};

enum class ValueSource { CommandLine, Env, Default };

struct ArgValues {
  ValueSource source = ValueSource::CommandLine;
  // One entry per occurrence; a list option's occurrence holds its pieces.
  std::vector<std::vector<std::string>> occurrences;
};

class Matches {
 public:
  std::map<std::string, ArgValues> args;
  std::string subcommand_name;  // empty when none was given
  std::unique_ptr<Matches> subcommand_matches;

  bool contains(const std::string& id) const { return args.count(id) != 0; }
  // Moves the single value of an option or positional out; none when absent.
  std::optional<std::string> take_one(const std::string& id);
  // A flag's value: true when given or set to "true" by its variable.
  bool get_flag(const std::string& id) const;
  const ArgValues* find(const std::string& id) const;
};

struct ParseResult {
  std::optional<Matches> matches;  // set on success only
  int status = 0;                  // exit status otherwise: 0 help/version, 2 usage error
  std::string text;                // what to print otherwise
  bool to_stderr = false;

  bool ok() const { return matches.has_value(); }
};

// Parses `args` (without the program name). `program` names the program in
// usage lines.
ParseResult parse(const Command& root, const std::vector<std::string>& args, const std::string& program);

// A usage error in the parser's own form, for checks made after parsing:
// the message, the usage line of `cmd` (reached as `path`, e.g.
// "korvane-worker run") and the pointer to --help.
std::string render_error(const Command& cmd, const std::string& path, const std::string& message);

std::string render_help(const Command& cmd, const std::string& path, bool long_form);
std::string render_usage(const Command& cmd, const std::string& path);

// Edit distance with adjacent transpositions; used for "did you mean" tips.
std::size_t edit_distance(const std::string& a, const std::string& b);
// The candidate closest to `given`, when it is close enough to be a likely typo.
std::optional<std::string> closest_match(const std::string& given, const std::vector<std::string>& candidates);

}  // namespace korvane::cli
