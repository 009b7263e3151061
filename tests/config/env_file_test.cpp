/*
 * Checks reading, quoting and loading of settings text made of NAME=value lines. The parse tests
 * run on strings with a made-up environment, so the process environment has no part in them. The
 * quoting tests send values through the writer and back through the same parser, which ties the
 * two formats together. The fixture tests work on real files in a temporary directory and on real
 * process variables, so those names are cleared before and after use.
 */
#include "config/env_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "../support/temp_dir.hpp"
#include "platform/env.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

using Vars = std::map<std::string, std::string>;

// Lookup keeps two cases apart: a name missing from env gives nullopt, a name mapped to "" gives
// an empty string. Substitution relies on this, because only a missing name may fall back to an
// earlier line of the text.
EnvParse parse(std::string_view text, const Vars& env = {}) {
  return parse_env_text(text, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Keeps file order and repeated names, which a map would lose; A=1 followed by A=9 must show up as
// two entries.
std::vector<std::pair<std::string, std::string>> pairs(const EnvParse& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : p.entries) out.emplace_back(e.name, e.value);
  return out;
}

struct ParseCase {
  const char* what;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;
};

}  // namespace

// Each text here must parse to its end. Both the complete flag and the exact entry list are
// checked, since a parser that stopped early could still return correct leading entries.
TEST(EnvFileParse, ReadsEveryFormOfLine) {
  const Vars env{{"HOME", "/home/op"}, {"EMPTY", ""}};
  // Some rows only make sense in pairs. A hash starts a comment after a blank, so "A=x # note"
  // gives x, but "A=x#y" keeps x#y; after a closing quote no blank is needed. For $NAME the
  // environment is asked first, then earlier lines, where the first value wins: after A=1 and A=9,
  // C=$A gives 1. A name found nowhere becomes empty, so $NOPE-z gives -z.
  const std::vector<ParseCase> cases = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"no final line break", "A=1", {{"A", "1"}}},
      {"crlf line ends", "A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "x"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
      {"blank and comment lines", "\n  \n# c\n   # indented\nA=1\n", {{"A", "1"}}},
      {"export prefix and blanks", "export A=1\n  B =  2  \nexport\tC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"a variable called export", "export=1\nexport = 2\n", {{"export", "1"}, {"export", "2"}}},
      {"dots in names", "a.b_C9=x\n", {{"a.b_C9", "x"}}},
      {"empty values", "A=\nB=   \nC=''\nD=\"\"\nE= # note\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}}},
      {"comment after unquoted value", "A=x # note\nB=x\t# note\n", {{"A", "x"}, {"B", "x"}}},
      {"hash without blank is content", "A=x#y\nB=#z\n", {{"A", "x#y"}, {"B", "#z"}}},
      {"unquoted escapes", "A=a\\ b\\#c\\\\d\nB=x\\ \n", {{"A", "a b#c\\d"}, {"B", "x "}}},
      {"trailing backslash stays", "A=x\\\n", {{"A", "x\\"}}},
      {"quotes inside unquoted", "A=it's \"so\"\n", {{"A", "it's \"so\""}}},
      {"substitution unquoted", "A=$HOME/x\nB=${HOME}y\nC=$HOME.bak\nD=$NOPE-z\n",
       {{"A", "/home/op/x"}, {"B", "/home/opy"}, {"C", "/home/op.bak"}, {"D", "-z"}}},
      {"dollar without a name", "A=5$ and $\n", {{"A", "5$ and $"}}},
      {"earlier lines substitute", "A=1\nB=${A}2\nA=9\nC=$A\n", {{"A", "1"}, {"B", "12"}, {"A", "9"}, {"C", "1"}}},
      {"environment wins over earlier line", "HOME=/elsewhere\nB=$HOME\n", {{"HOME", "/elsewhere"}, {"B", "/home/op"}}},
      {"set-but-empty substitutes empty", "EMPTY=x\nB=[$EMPTY]\n", {{"EMPTY", "x"}, {"B", "[]"}}},
      {"single quotes are literal", "A='$HOME \\n # x'\n", {{"A", "$HOME \\n # x"}}},
      {"single quotes span lines", "A='one\ntwo'\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"double quote escapes", "A=\"q\\\"b\\\\s\\$HOME\\n\\r\\t\"\n", {{"A", "q\"b\\s$HOME\n\r\t"}}},
      {"double quotes substitute", "A=\"${HOME} $HOME\"\n", {{"A", "/home/op /home/op"}}},
      {"double quotes span lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"blanks kept inside quotes", "A=\"  x  \"\nB='\tx '\n", {{"A", "  x  "}, {"B", "\tx "}}},
      {"comment after quotes", "A=\"x\" # note\nB='y'# note\n", {{"A", "x"}, {"B", "y"}}},
  };
  for (const auto& c : cases) {
    EnvParse p = parse(c.text, env);
    EXPECT_TRUE(p.complete) << c.what;
    EXPECT_EQ(pairs(p), c.want) << c.what;
  }
}

// A bad line ends parsing without discarding what came before it: the entries read so far stay,
// and complete turns false. No partial entry for the bad line itself may appear.
TEST(EnvFileParse, StopsAtTheFirstLineThatCannotBeParsed) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no equals sign", "JUSTANAME"},
      {"only export", "export"},
      {"name with a dash", "A-B=1"},
      {"name starting with a digit", "1A=1"},
      {"empty name", "=1"},
      {"unterminated single quote", "X='open\nB=2"},
      {"unterminated double quote", "X=\"open\nB=2"},
      {"text after a closing quote", "X=\"a\"b"},
      {"text after a closing single quote", "X='a' b"},
      {"brace never closed", "X=${HOME"},
      {"brace closed on a later line", "X=${HOME\nY=}"},
      {"empty braces", "X=${}"},
      {"bad name in braces", "X=${A B}"},
      {"unknown escape in double quotes", "X=\"\\q\""},
      {"brace never closed in double quotes", "X=\"${HOME\""},
  };
  for (const auto& [what, line] : bad) {
    // The bad text sits between two good lines. FIRST must survive and AFTER must not, even where
    // an open quote runs on over the following lines, as in X='open, which swallows B=2 and
    // AFTER=2 while looking for its end.
    EnvParse p = parse("FIRST=1\n" + line + "\nAFTER=2\n");
    EXPECT_FALSE(p.complete) << what;
    EXPECT_EQ(pairs(p), (std::vector<std::pair<std::string, std::string>>{{"FIRST", "1"}})) << what;
  }
}

TEST(EnvFileQuote, QuotesOnlyValuesTheReaderWouldChange) {
  // Tools that take a settings file's values literally (docker --env-file)
  // must see the same value as the reader: nothing is put around a value
  // that does not need it.
  for (std::string v : {"", "abc", "A-Z_0.9", "https://x.supabase.co:443/p", "u+tag@mail.com", "a=b,c%^~",
                        "Xy7!kL*9?&(x)", "Łódź-实验室", "box(1)",
                        "[a]{b}<c>|d;e`f`*?!&", "\xff\xfenot\x01utf8\x7f", "v\vf\f"}) {
    // Control characters, non-ASCII text and bytes that are not valid UTF-8 also come back bare,
    // so being unusual is not in itself a reason to quote.
    EXPECT_EQ(quote_env_value(v), v);
  }
  // One value per character the reader treats specially.
  for (std::string v : {"a b", "a\tb", "a\"b", "a'b", "a\\b", "a$b", "a#b", "a\nb", "a\rb"}) {
    // Only the opening quote is checked here; the exact escaped form is pinned by the expectation
    // after the loop.
    EXPECT_EQ(quote_env_value(v).front(), '"') << v;
  }
  // Inside the double quotes the quote, backslash, dollar, line feed and carriage return are
  // escaped. The tab, single quote, hash and space stay raw, because the quotes alone protect
  // them.
  EXPECT_EQ(quote_env_value("a\"b\\c$d\ne\rf\tg'h#i j"), "\"a\\\"b\\\\c\\$d\\ne\\rf\tg'h#i j\"");
}

// Round trip: whatever the writer returns, bare or quoted, the parser must turn back into the same
// bytes.
TEST(EnvFileQuote, EveryValueReadsBackUnchanged) {
  // Substitution must not fire on a written value even when the name exists.
  const Vars env{{"HOME", "/home/op"}, {"X", "expanded"}, {"A", "a"}};
  // HOME, X and A exist in env on purpose: if the dollar in $HOME were written without an escape,
  // it would read back as /home/op instead of failing quietly to the same text.
  const std::vector<std::string> values = {
      "",          "plain",        "two words",     " leading",        "trailing ",     "\ttab\t",
      "$HOME",     "${X}",         "$",             "a$1",             "$A.b",          "${",
      "a\\b",      "\\",           "ends\\",        "\\n",             "\"",            "'",
      "it's",      "\"quoted\"",   "'single'",      "#",               "a #b",          "x#y",
      "a\t#b",     "line\nbreak",  "cr\rlf\r\n",    "\n",              "\r",            "ends\r",
      "é ☃ 珂岚",  "='\"$\\#",     "export A=1",    "=x",              "-",             "a=b,c%^~:@+",
      "~/.x",      "Xy7!kL*9?&(x)", "Łódź-实验室",
      "box(1)",    "\xEF\xBB\xBF" "bom",           "\xff\xfe\xc3",  "\x01\x1b[2J\x7f", "v\vf\f",
      "\xC2\xA0nbsp\xE3\x80\x80",
  };
  for (const auto& v : values) {
    // The NEXT line catches a value that leaks past its end. A wrongly escaped closing quote, for
    // instance after a value ending in a backslash, would swallow it.
    std::string text = "V=" + quote_env_value(v) + "\nNEXT=ok\n";
    EnvParse p = parse(text, env);
    ASSERT_TRUE(p.complete) << text;
    // Fatal check, because the lines after it index both entries.
    ASSERT_EQ(p.entries.size(), 2u) << text;
    EXPECT_EQ(p.entries[0].value, v) << text;
    EXPECT_EQ(p.entries[1].value, "ok") << text;
  }
}

namespace {

// Gives a test its own directory and a list of variable names to clear. TearDown also runs after a
// fatal assertion, so a failed test leaves none of the tracked names set for the next one.
class EnvFileDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
  }
  void TearDown() override {
    for (const auto& n : set_) ::unsetenv(n.c_str());
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Binary mode writes the line breaks exactly as given. The temporary stream closes at the end
    // of the statement, so the content is on disk before a test reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Variables this test touches; removed again afterwards.
  void track(std::initializer_list<const char*> names) {
    for (auto n : names) {
      // Each name is also cleared at once, so a value inherited from the shell can't decide the
      // result. Earlier values are not restored.
      set_.push_back(n);
      ::unsetenv(n);
    }
  }
  korvane::testing::TempDir tmp_{"korvane-envfile"};
  fs::path root_;
  std::vector<std::string> set_;
};

}  // namespace

TEST_F(EnvFileDisk, LoadingKeepsSetVariablesAndStopsAtABadLine) {
  // Has to come before the setenv calls, since it unsets every name it is given.
  track({"KVT_SET", "KVT_EMPTY", "KVT_NEW", "KVT_DUP", "KVT_REF", "KVT_AFTER", "KVT_BADUTF"});
  ::setenv("KVT_SET", "process", 1);
  ::setenv("KVT_EMPTY", "", 1);
  ::setenv("KVT_BADUTF", "\xff\xfe", 1);
  write(root_ / "a.env",
        "KVT_SET=file\nKVT_EMPTY=file\nKVT_NEW=file\nKVT_DUP=first\nKVT_DUP=second\n"
        "KVT_REF=${KVT_SET}-${KVT_NEW}\nKVT_BADUTF=fixed\nnot a line\nKVT_AFTER=x\n");
  load_env_file(root_ / "a.env");
  EXPECT_EQ(platform::get_env("KVT_SET"), "process");
  // Set to the empty text still counts as set, so the file's value is not taken.
  EXPECT_EQ(platform::get_env("KVT_EMPTY"), "");
  EXPECT_EQ(platform::get_env("KVT_NEW"), "file");
  // Of two lines with the same name the first one takes effect.
  EXPECT_EQ(platform::get_env("KVT_DUP"), "first");
  // Mixes both sources: KVT_SET comes from the process, not from its line in the file, and KVT_NEW
  // from the earlier line.
  EXPECT_EQ(platform::get_env("KVT_REF"), "process-file");
  // The process value was not valid UTF-8; unlike the empty one, it gives way to the file.
  EXPECT_EQ(platform::get_env("KVT_BADUTF"), "fixed");
  // This line follows the bad one, so it is not loaded, though the lines before it were.
  EXPECT_EQ(platform::get_env("KVT_AFTER"), std::nullopt);
}

// Nothing is compared here; the test passes when both calls return without throwing.
TEST_F(EnvFileDisk, MissingFilesAndDirectoriesLoadNothing) {
  fs::create_directories(root_ / "dir.env");
  load_env_file(root_ / "missing.env");
  load_env_file(root_ / "dir.env");
  SUCCEED();
}

TEST_F(EnvFileDisk, FindsTheNearestRegularFileUpwards) {
  fs::path deep = root_ / "a" / "b" / "c";
  fs::create_directories(deep);
  bool outside = false;  // a stray .env above the temporary directory
  // Climbs until p is the root itself, which has no relative part. For /tmp/x it looks at
  // /tmp/.env and then /.env.
  for (fs::path p = root_; p.has_relative_path(); p = p.parent_path()) outside = outside || fs::exists(p.parent_path() / ".env");
  // Only this expectation depends on the directories above; the later ones find a file at or below
  // root_ first.
  if (!outside) {
    EXPECT_EQ(find_dotenv(deep), std::nullopt) << "nothing up to the root";
  }

  write(root_ / ".env", "X=root\n");
  write(root_ / "a" / ".env", "X=a\n");
  EXPECT_EQ(find_dotenv(deep), root_ / "a" / ".env");

  fs::create_directories(root_ / "a" / "b" / ".env");  // a directory is skipped
  EXPECT_EQ(find_dotenv(deep), root_ / "a" / ".env");

  // The starting directory itself is searched before its parents.
  write(deep / ".env", "X=c\n");
  EXPECT_EQ(find_dotenv(deep), deep / ".env");

  // The file has to go first, because create_symlink throws when the path already exists.
  fs::remove(deep / ".env");
  fs::create_symlink(root_ / "nowhere", deep / ".env");  // a dangling link is absent
  EXPECT_EQ(find_dotenv(deep), root_ / "a" / ".env");
}
