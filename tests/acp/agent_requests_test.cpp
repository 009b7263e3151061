/*
 * Exercises how the worker answers an agent's requests to read and write files in a job workspace
 * and to get permission for a tool call. The first tests drive the parts that need no files: the
 * piecewise text read, the choice of lines and the permission decision. The rest go through
 * `handle_agent_request` with real files in a temporary tree and compare the reply taken from a
 * channel, often to the byte. Those tests share one request context, whose reply limit some of
 * them change between requests.
 */
#include "acp/agent_requests.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

#include "acp/rpc.hpp"
#include "../support/event_loop.hpp"
#include "../support/special_files.hpp"
#include "../support/temp_dir.hpp"
#include "util/async/block_on.hpp"
#include "util/async/task_scope.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test starts with a workspace `ws` and a sibling `outside`, so that a path leading out of
// the workspace can have a real target. The context holds the sending end of the notice channel,
// and the fixture keeps the receiving end.
class AgentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path;
    fs::create_directories(base_ / "ws");
    fs::create_directories(base_ / "outside");
    // The directory has to exist before this, as `fs::canonical` fails on a missing path. The
    // expected messages are built from `root_`, so it must be the resolved form that the replies
    // name.
    root_ = fs::canonical(base_ / "ws");
    auto [tx, rx] = make_channel<AgentNotice>();
    notices_ = std::move(rx);
    ctx_ = std::make_shared<AgentRequestContext>(AgentRequestContext{root_, std::move(tx), PermissionPolicy::Allow});
  }

  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next request looks at it. An existing file is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The reply as the agent gets it.
  Json ask(const std::string& method, const char* params, Json id = 7) {
    // Null `params` stand for a request that carries none; other text must be valid JSON, as the
    // result is dereferenced unchecked.
    Json p = params ? *parse_json(params) : Json();
    // The closure lives until `block_on` returns, so the coroutine may use what it captured by
    // reference.
    return block_on([&]() -> Task<Json> {
      auto [tx, rx] = make_channel<std::string>();
      co_await handle_agent_request(method, p, to_json_text(id), ctx_, tx);
      // The handler has finished by now, so its reply must already be queued. Without one the
      // result is a null value, and the test fails on its expectations instead of waiting forever.
      std::optional<std::string> reply = rx.try_recv();
      co_return reply ? parse_json(*reply).value() : Json();
    }());
  }

  korvane::testing::TempDir tmp_{"korvane-req"};
  fs::path base_, root_;
  Receiver<AgentNotice> notices_;
  std::shared_ptr<AgentRequestContext> ctx_;
};

using Outcome = TextRead::Outcome;

struct Fed {
  Outcome outcome;
  std::string content;
};

// Feeds a text to a read in the given pieces, as a file read would, until
// the read wants no more.
Fed feed_pieces(const std::vector<std::string_view>& pieces, std::optional<LineWindow> window,
                std::uint64_t limit = UINT64_MAX) {
  // With the default limit of `UINT64_MAX` no text in these tests can be too large.
  TextRead read(window, 0, limit);
  for (auto piece : pieces)
    if (!read.feed(piece)) break;
  // Called after an early stop as well. Some answers can only be given here: a text ending in the
  // first three bytes of a four-byte character is wrong only because no further piece completes
  // it.
  Outcome outcome = read.finish();
  return {outcome, read.content()};
}

// Every way of cutting a short text into pieces of one size, and into two
// pieces anywhere.
std::vector<std::vector<std::string_view>> cuttings(std::string_view text) {
  // The pieces are views into `text`, so the caller's string must outlive the result.
  std::vector<std::vector<std::string_view>> out;
  // For "abc" this gives a|b|c, ab|c and abc; the last piece may be shorter than the others.
  for (size_t size = 1; size <= text.size(); ++size) {
    out.emplace_back();
    for (size_t at = 0; at < text.size(); at += size) out.back().push_back(text.substr(at, size));
  }
  // The cuts at both ends add an empty first or last piece. An empty text gets its only cutting
  // here, two empty pieces, so its case is run too.
  for (size_t cut = 0; cut <= text.size(); ++cut) out.push_back({text.substr(0, cut), text.substr(cut)});
  return out;
}

// Shows the piece sizes in a failure message: "abc" cut after its first byte reads "[1][2]".
std::string describe(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto piece : pieces) out += "[" + std::to_string(piece.size()) + "]";
  return out;
}

}  // namespace

// A "\r\n" or a character of several bytes can fall across two pieces, so the read has to carry
// state from one to the next. Trying every cutting shows that the answer depends on the text and
// the window alone.
TEST(TextRead, AnyCuttingIntoPiecesGivesTheWholeTextsAnswer) {
  // No window is not the same as a window over all lines. Without one the text comes back byte for
  // byte; `LineWindow{0, std::nullopt}` turns "a\r\nb\nc\n" into "a\nb\nc", with each "\r\n"
  // shortened and the last line end dropped.
  const std::optional<LineWindow> whole;
  struct Case {
    std::string text;
    // The lines to skip, then how many to take: {1, 2} on the lines a, b, c, d gives "b\nc". A
    // window past the end, or one of no lines, is an empty success.
    std::optional<LineWindow> window;
    Outcome outcome;
    std::string content;
  } cases[] = {
      {"one\r\ntwo\r\n", whole, Outcome::Content, "one\r\ntwo\r\n"},
      {"a\r\nb\nc\n", LineWindow{0, std::nullopt}, Outcome::Content, "a\nb\nc"},
      // A "\r" stays unless a "\n" follows it, also at the end of the text.
      {"a\r\r\nb\r", LineWindow{0, std::nullopt}, Outcome::Content, "a\r\nb\r"},
      {"a\rb\n\r\n", LineWindow{0, std::nullopt}, Outcome::Content, "a\rb\n"},
      {"a\n\nc", LineWindow{1, 1}, Outcome::Content, ""},
      {"a\nb\r\nc", LineWindow{1, 5}, Outcome::Content, "b\nc"},
      {"a\nb\nc\nd", LineWindow{1, 2}, Outcome::Content, "b\nc"},
      {"a\nb", LineWindow{5, std::nullopt}, Outcome::Content, ""},
      {"a\nb", LineWindow{0, 0}, Outcome::Content, ""},
      {"", LineWindow{0, std::nullopt}, Outcome::Content, ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", whole, Outcome::Content,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
      {"\xF0\x9F\x98\x80\n\xE2\x82\xAC\xC3\xA9", LineWindow{1, std::nullopt}, Outcome::Content,
       "\xE2\x82\xAC\xC3\xA9"},
      {"ok\xF0\x9F\x98", whole, Outcome::NotUtf8, ""},  // cut short by the end of the text
      {"\xE2\x82"
       "A",
       whole, Outcome::NotUtf8, ""},
      {"\xC0\xAF", whole, Outcome::NotUtf8, ""},      // overlong
      {"\xED\xA0\x80", whole, Outcome::NotUtf8, ""},  // a surrogate
      {"ab\x80", whole, Outcome::NotUtf8, ""},
      {"\xFF\nb", LineWindow{1, std::nullopt}, Outcome::NotUtf8, ""},  // skipped lines are checked too
      {"a\nb\xF0\x9F\n", LineWindow{0, 2}, Outcome::NotUtf8, ""},
      // The bytes after a complete window are not wanted.
      {"a\nb\n\xFF", LineWindow{0, 2}, Outcome::Content, "a\nb"},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : cuttings(c.text)) {
      Fed fed = feed_pieces(pieces, c.window);
      EXPECT_EQ(fed.outcome, c.outcome) << ::testing::PrintToString(c.text) << " " << describe(pieces);
      // After a refusal only the outcome counts, so whatever content the read then holds is not
      // compared.
      if (c.outcome == Outcome::Content) {
        EXPECT_EQ(fed.content, c.content) << ::testing::PrintToString(c.text) << " " << describe(pieces);
      }
    }
  }
}

// The limit applies to the content as JSON text, where escapes make it longer than the bytes read.
// It has to hold at the exact byte however the text is cut.
TEST(TextRead, ReplyAtTheLimitIsReadOneByteMoreIsNot) {
  const std::optional<LineWindow> whole;
  const std::optional<LineWindow> lines = LineWindow{0, std::nullopt};
  struct Case {
    std::string text;
    std::optional<LineWindow> window;
    std::string content;
    std::uint64_t size;  // the content's size in JSON text, quotes left out
  } cases[] = {
      {std::string(1, '\0'), whole, std::string(1, '\0'), 6},
      {"\x01\x1f", whole, "\x01\x1f", 12},
      {"\t\n\r\b\f", whole, "\t\n\r\b\f", 10},
      {"a\"b\\", whole, "a\"b\\", 6},
      {"\x7f\xC3\xA9", whole, "\x7f\xC3\xA9", 3},
      {"a\r\nb\r\n", lines, "a\nb", 4},
      {"a\r", lines, "a\r", 3},  // the "\r" is known to stay only at the end
  };
  for (const auto& c : cases) {
    // Checks the table itself against the JSON writer, which adds two quotes, so that a wrong size
    // here is not mistaken for a wrong count in the read.
    ASSERT_EQ(to_json_text(Json(c.content)).size(), c.size + 2) << ::testing::PrintToString(c.text);
    for (const auto& pieces : cuttings(c.text)) {
      Fed at = feed_pieces(pieces, c.window, c.size);
      EXPECT_EQ(at.outcome, Outcome::Content) << ::testing::PrintToString(c.text) << " " << describe(pieces);
      EXPECT_EQ(at.content, c.content);
      // One byte less must refuse the same text under every cutting. The smallest size in the
      // table is 3, so the subtraction cannot wrap.
      EXPECT_EQ(feed_pieces(pieces, c.window, c.size - 1).outcome, Outcome::TooLarge)
          << ::testing::PrintToString(c.text) << " " << describe(pieces);
    }
  }
}

// Choosing lines from a text held whole follows the same line rules as the piecewise read.
// Skipping past the end and a limit of zero both give an empty string, and a "\r" inside a line
// stays.
TEST(SelectLines, Windows) {
  struct Case {
    std::string text;
    std::uint64_t skip;
    std::optional<std::uint64_t> limit;
    std::string want;
  } cases[] = {
      {"a\r\nb\nc\n", 0, std::nullopt, "a\nb\nc"},
      {"a\n\nc", 1, 1, ""},
      {"a\r\nb", 0, 1, "a"},
      {"a\nb\nc", 1, 5, "b\nc"},
      {"a\nb", 5, std::nullopt, ""},
      {"a\nb", 0, 0, ""},
      {"", 0, std::nullopt, ""},
      {"a\rb\n", 0, std::nullopt, "a\rb"},
  };
  for (const auto& c : cases) EXPECT_EQ(select_lines(c.text, c.skip, c.limit), c.want) << c.text;
}

// The "once" kind wins over "always" wherever it stands: with `a` as allow_always before `o` as
// allow_once, `o` is selected. The "always" kind is the fallback, and with no option of the
// policy's side the answer is cancelled.
TEST(Permission, PolicyPicksPreferredKindFirstThenArrayOrder) {
  struct Case {
    PermissionPolicy policy;
    const char* params;
    std::string outcome;  // the notice's outcome
    // The chosen `optionId` is passed back as it came: the number 1 stays a number, and a missing
    // one becomes null. Entries that are no objects, or whose kind is no string, are passed over,
    // and of two equal kinds the first is taken.
    Json result;
    // Most cases carry the title "Edit". Without a tool call the notice says "tool call", but a
    // title that is present and empty stays empty.
    std::string tool = "Edit";
  } cases[] = {
      {PermissionPolicy::Allow,
       R"({"toolCall":{"title":"Edit"},"options":[{"optionId":"a","kind":"allow_always"},{"optionId":"o","kind":"allow_once"}]})",
       "allow_once", R"({"outcome":{"optionId":"o","outcome":"selected"}})"_json},
      {PermissionPolicy::Allow,
       R"({"toolCall":{"title":"Edit"},"options":[{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_always"}]})",
       "allow_always", R"({"outcome":{"optionId":"a","outcome":"selected"}})"_json},
      {PermissionPolicy::Allow,
       R"({"toolCall":{"title":"Edit"},"options":[{"optionId":"r","kind":"reject_once"},{"optionId":"x","kind":"reject_always"}]})",
       "cancelled", R"({"outcome":{"outcome":"cancelled"}})"_json},
      {PermissionPolicy::Reject,
       R"({"toolCall":{"title":"Edit"},"options":[{"optionId":"x","kind":"reject_always"},{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_always"}]})",
       "reject_once", R"({"outcome":{"optionId":"r","outcome":"selected"}})"_json},
      {PermissionPolicy::Allow,
       R"({"toolCall":{"title":"Edit"},"options":["allow_once",{"kind":1},{"optionId":1,"kind":"allow_once"},{"optionId":2,"kind":"allow_once"}]})",
       "allow_once", R"({"outcome":{"optionId":1,"outcome":"selected"}})"_json},
      {PermissionPolicy::Allow, R"({"toolCall":{"title":"Edit"},"options":[{"kind":"allow_once"}]})", "allow_once",
       R"({"outcome":{"optionId":null,"outcome":"selected"}})"_json},
      {PermissionPolicy::Allow, R"({"options":[]})", "cancelled", R"({"outcome":{"outcome":"cancelled"}})"_json,
       "tool call"},
      {PermissionPolicy::Allow, R"({"toolCall":{"title":""}})", "cancelled", R"({"outcome":{"outcome":"cancelled"}})"_json,
       ""},
      // Refused even where no option says so.
      {PermissionPolicy::Reject,
       R"({"toolCall":{"title":"Edit"},"options":[{"optionId":"a","kind":"allow_once"}]})", "cancelled",
       R"({"outcome":{"outcome":"cancelled"}})"_json},
  };
  for (const auto& c : cases) {
    auto d = decide_permission(*parse_json(c.params), c.policy);
    EXPECT_EQ(d.notice.outcome, c.outcome) << c.params;
    // Under `reject` every answer refuses; under `allow` none does.
    EXPECT_EQ(d.notice.refused, c.policy == PermissionPolicy::Reject) << c.params;
    EXPECT_EQ(d.notice.tool, c.tool) << c.params;
    EXPECT_EQ(d.result, c.result) << c.params;
  }
  // The comparisons above are between JSON values; this one fixes the text as well, including the
  // order of the members.
  EXPECT_EQ(to_json_text(decide_permission(*parse_json(R"({"options":[{"optionId":"a","kind":"allow_once"}]})"),
                                           PermissionPolicy::Allow)
                             .result),
            R"({"outcome":{"optionId":"a","outcome":"selected"}})");
}

TEST_F(AgentRequests, Reads) {
  put(root_ / "crlf.txt", "one\r\ntwo\r\nthree\r\n");
  put(root_ / "bad.txt", "ok\xFF");
  put(base_ / "outside" / "secret.txt", "secret");
  // `link/secret.txt` lies inside the workspace by its spelling, so it can only be refused once
  // the link has been resolved.
  fs::create_symlink(base_ / "outside", root_ / "link");
  struct Case {
    // `line` counts from 1, and 0 means the first line too. Either member alone opens a window,
    // which shortens "\r\n" to "\n"; a value that counts as absent opens none, so the original
    // line ends in a reply show that it was ignored.
    const char* params;
    std::string want;  // the reply without its id and jsonrpc members
  } cases[] = {
      {R"({"path":"crlf.txt"})", R"({"result":{"content":"one\r\ntwo\r\nthree\r\n"}})"},
      {R"({"path":"crlf.txt","line":1})", R"({"result":{"content":"one\ntwo\nthree"}})"},
      {R"({"path":"crlf.txt","line":0,"limit":1})", R"({"result":{"content":"one"}})"},
      {R"({"path":"crlf.txt","line":2,"limit":1})", R"({"result":{"content":"two"}})"},
      {R"({"path":"crlf.txt","line":9})", R"({"result":{"content":""}})"},
      {R"({"path":"crlf.txt","limit":0})", R"({"result":{"content":""}})"},
      // Values that are not whole non-negative numbers count as absent.
      {R"({"path":"crlf.txt","line":-1})", R"({"result":{"content":"one\r\ntwo\r\nthree\r\n"}})"},
      {R"({"path":"crlf.txt","line":2.5})", R"({"result":{"content":"one\r\ntwo\r\nthree\r\n"}})"},
      {R"({"path":"crlf.txt","line":2.0})", R"({"result":{"content":"one\r\ntwo\r\nthree\r\n"}})"},
      {R"({"path":"crlf.txt","line":"2"})", R"({"result":{"content":"one\r\ntwo\r\nthree\r\n"}})"},
      {R"({})", R"({"error":{"code":-32602,"message":"missing path"}})"},
      {R"({"path":null})", R"({"error":{"code":-32602,"message":"missing path"}})"},
      {R"({"path":5})", R"({"error":{"code":-32602,"message":"missing path"}})"},
      {nullptr, R"({"error":{"code":-32602,"message":"missing path"}})"},
      {R"({"path":"../outside/secret.txt"})",
       R"({"error":{"code":-32602,"message":"path is outside the job workspace: ../outside/secret.txt"}})"},
      {R"({"path":"../../../../../../../../../../../x"})",
       R"({"error":{"code":-32602,"message":"path escapes the workspace: ../../../../../../../../../../../x"}})"},
      {R"({"path":"link/secret.txt"})",
       R"({"error":{"code":-32602,"message":"path resolves outside the job workspace: link/secret.txt"}})"},
  };
  for (const auto& c : cases) {
    Json reply = ask("fs/read_text_file", c.params);
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    // The two members checked above are the same for each case, so they are taken out and the
    // table holds just the result or the error.
    reply.erase("id");
    reply.erase("jsonrpc");
    EXPECT_EQ(to_json_text(reply), c.want) << (c.params ? c.params : "no params");
  }
  // An absolute path gets the same check as a relative one, and the message repeats it as the
  // agent gave it.
  Json abs = ask("fs/read_text_file", ("{\"path\":\"" + (base_ / "outside" / "secret.txt").string() + "\"}").c_str());
  EXPECT_EQ(abs["error"]["message"], "path is outside the job workspace: " + (base_ / "outside" / "secret.txt").string());
  // A path that is refused as a parameter gets -32602; a failure met while reading the file gets
  // -32603 and a message that begins with the resolved path.
  Json bad = ask("fs/read_text_file", R"({"path":"bad.txt"})");
  EXPECT_EQ(bad["error"], (Json{{"code", -32603},
                                {"message", (root_ / "bad.txt").string() + ": stream did not contain valid UTF-8"}}));
  Json missing = ask("fs/read_text_file", R"({"path":"nope.txt"})");
  EXPECT_EQ(missing["error"]["code"], -32603);
  // Only the start is compared, since what follows the path is the reason for the failure.
  EXPECT_TRUE(missing["error"]["message"].get<std::string>().starts_with((root_ / "nope.txt").string() + ": "));
}

TEST_F(AgentRequests, ReadWhoseReplyPassesTheLimitIsRefused) {
  // The length is given because the text begins with a NUL byte, at which a string built from the
  // pointer alone would end.
  put(root_ / "escapes.txt", std::string("\0\x01\"\\\n\xC3\xA9 end", 11));
  put(root_ / "crlf.txt", "one\r\ntwo\r\nthree\r\n");
  struct Case {
    const char* params;
    Json id;
  } cases[] = {
      {R"({"path":"escapes.txt"})", 7},
      {R"({"path":"escapes.txt"})", "a \"quoted\" id"},
      {R"({"path":"crlf.txt","line":2})", 12345678901234},
  };
  for (const auto& c : cases) {
    // Set back for each case, as the one before left a limit too small for its own reply.
    ctx_->read_reply_limit = kReadReplyLimit;
    Json read = ask("fs/read_text_file", c.params, c.id);
    ASSERT_TRUE(read.contains("result")) << read;
    // The limit covers the whole reply, id and all, so a longer id leaves less room for content.
    // The size is measured on a real reply; that many bytes must pass and one less must not.
    const std::uint64_t size = to_json_text(read).size();
    ctx_->read_reply_limit = size;
    EXPECT_EQ(ask("fs/read_text_file", c.params, c.id), read) << c.params;
    ctx_->read_reply_limit = size - 1;
    Json refused = ask("fs/read_text_file", c.params, c.id);
    const std::string name = json_string(*parse_json(c.params), "path").value();
    // The limit holds back the content, not the refusal, which is longer than the limit here and
    // is still sent. It names both the limit and the size of the file on disk.
    EXPECT_EQ(to_json_text(refused),
              to_json_text(make_error_reply(
                  c.id, -32603,
                  (root_ / name).string() + ": the reply would pass the limit of " + std::to_string(size - 1) +
                      " bytes (the file holds " + std::to_string(fs::file_size(root_ / name)) +
                      " bytes); read fewer lines with line and limit")))
        << c.params;
  }
}

TEST_F(AgentRequests, AReadsReplyIsWrittenWithTheIdAsTheAgentWroteIt) {
  static constexpr char kEscapes[] = "\0\x01\x1f\"\\\b\t\n\f\r\x7f\xC3\xA9\xF0\x9F\x98\x80 end";
  // `sizeof` counts the NUL that ends the literal, hence the minus one; `strlen` would stop at the
  // NUL that begins it.
  put(root_ / "escapes.txt", std::string(kEscapes, sizeof kEscapes - 1));
  put(root_ / "crlf.txt", "one\r\ntwo\r\nthree\r\n");
  // Unlike `ask`, this passes the id as raw text and returns the reply unparsed, since parsing
  // either could hide a change in how the id is written. No reply gives an empty string, which
  // matches none of the expected texts.
  auto handle = [this](const char* params, const std::string& id) {
    auto [tx, rx] = make_channel<std::string>();
    block_on(handle_agent_request("fs/read_text_file", *parse_json(params), id, ctx_, tx));
    return rx.try_recv().value_or("");
  };
  struct Case {
    const char* params;
    // These are ids that a trip through a number could change: 18446744073709551617 is 2^64 + 1,
    // too large for 64 bits, and -1.5e3 could come back as -1500.0.
    std::string id;  // as the agent wrote it
  } cases[] = {
      {R"({"path":"escapes.txt"})", "7"},
      {R"({"path":"escapes.txt"})", "18446744073709551617"},
      {R"({"path":"escapes.txt"})", R"("a \"quoted\" id")"},
      {R"({"path":"crlf.txt","line":2})", "-1.5e3"},
  };
  for (const auto& c : cases) {
    ctx_->read_reply_limit = kReadReplyLimit;
    // The content as the reply of the whole JSON value carries it.
    const Json content = ask("fs/read_text_file", c.params)["result"]["content"];
    // The reply is built with a null id and `reply_text` puts in the agent's own spelling, which
    // the handler's output must match byte for byte.
    const std::string text = reply_text(make_result_reply(Json(), Json{{"content", content}}), c.id);
    EXPECT_EQ(handle(c.params, c.id), text) << c.params << " " << c.id;
    // The id counts towards the limit as it is written, so -1.5e3 takes six bytes of it.
    ctx_->read_reply_limit = text.size();
    EXPECT_EQ(handle(c.params, c.id), text) << c.params << " " << c.id;
    ctx_->read_reply_limit = text.size() - 1;
    const std::string name = json_string(*parse_json(c.params), "path").value();
    EXPECT_EQ(handle(c.params, c.id),
              reply_text(make_error_reply(Json(), -32603,
                                          (root_ / name).string() + ": the reply would pass the limit of " +
                                              std::to_string(text.size() - 1) + " bytes (the file holds " +
                                              std::to_string(fs::file_size(root_ / name)) +
                                              " bytes); read fewer lines with line and limit"),
                         c.id))
        << c.params << " " << c.id;
  }
}

TEST_F(AgentRequests, ReadsOfFilesLargerThanAPiece) {
  // Lines of seven bytes; a file read goes a quarter of a MiB at a time, so
  // the lines around 37449 straddle the end of the first piece.
  std::string rows;
  for (int i = 1; i <= 100000; ++i) rows += std::to_string(1000000 + i).substr(1) + "\n";
  put(root_ / "rows.txt", rows);
  // A character cut in two by the end of the first piece.
  put(root_ / "wide.txt", std::string((256 << 10) - 1, 'a') + "\xC3\xA9\n");
  struct Case {
    const char* params;
    std::string content;
  } cases[] = {
      {R"({"path":"rows.txt","line":37449,"limit":3})", "037449\n037450\n037451"},
      {R"({"path":"rows.txt","line":99999})", "099999\n100000"},
      {R"({"path":"rows.txt"})", rows},
      {R"({"path":"wide.txt"})", get(root_ / "wide.txt")},
  };
  for (const auto& c : cases) {
    Json reply = ask("fs/read_text_file", c.params);
    // Prints only the start of a bad reply, as the content may run to 700000 bytes.
    ASSERT_TRUE(reply.contains("result")) << c.params << " " << reply.dump().substr(0, 300);
    // Compared inside `EXPECT_TRUE` so that a mismatch does not print both long texts.
    EXPECT_TRUE(reply["result"]["content"] == c.content) << c.params;
  }
}

TEST_F(AgentRequests, ReadsAreAnsweredOneAtATimeOnceTheQueueIsEmpty) {
  put(root_ / "a.txt", "a");
  block_on([this]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<std::string>();
    // The three requests run side by side in this scope and share one reply channel, so the order
    // of their replies shows the order in which they were let through.
    TaskScope requests(ex);
    // The reads after the first are refused without touching a file: one
    // that did not wait for the queue would have queued its reply within a
    // few hops of the event loop (the turn handed on, the waiter woken),
    // with no blocking work to wait for.
    requests.spawn(
        handle_agent_request("fs/read_text_file", *parse_json(R"({"path":"a.txt"})"), "1", ctx_, tx));
    for (int id = 2; id <= 3; ++id)
      requests.spawn(handle_agent_request("fs/read_text_file", Json::object(), std::to_string(id), ctx_, tx));
    // The replies wait to be written: the next read starts only once the
    // reply before it has been taken.
    for (int id = 1; id <= 3; ++id) {
      // Waits up to 30 seconds (3000 times 10 ms) for a reply to be queued, but goes on as soon as
      // there is one.
      for (int wait = 0; wait < 3000 && tx.queued() == 0; ++wait) co_await sleep_for(10ms);
      // Gives a read that failed to wait its turn the time to queue its reply too; without these
      // turns the count below could be 1 merely because it was taken too early.
      co_await korvane::testing::pass_the_loop(16);
      EXPECT_EQ(tx.queued(), 1u);
      // Taking the reply empties the queue, which is what lets the next read start. A missing
      // reply is parsed as "{}", whose id matches none, so the test fails instead of reading an
      // empty optional.
      std::optional<std::string> reply = rx.try_recv();
      EXPECT_EQ(parse_json(reply.value_or("{}")).value()["id"], id);
    }
    // Lets every request finish before the channel's two ends go out of scope.
    co_await requests.join_all();
  }());
}

TEST_F(AgentRequests, Writes) {
  // Missing parent directories are created, and the content is written as it stands, "\r\n"
  // included.
  EXPECT_EQ(ask("fs/write_text_file", R"({"path":"a/b/new.txt","content":"x\r\ny"})")["result"], nullptr);
  EXPECT_EQ(get(root_ / "a" / "b" / "new.txt"), "x\r\ny");
  ask("fs/write_text_file", R"({"path":"a/b/new.txt","content":"z"})");
  EXPECT_EQ(get(root_ / "a" / "b" / "new.txt"), "z");
  // Content that is absent or not a string counts as empty, and the file is still created.
  ask("fs/write_text_file", R"({"path":"empty1.txt"})");
  ask("fs/write_text_file", R"({"path":"empty2.txt","content":3})");
  EXPECT_TRUE(fs::exists(root_ / "empty1.txt"));
  EXPECT_EQ(get(root_ / "empty2.txt"), "");
  EXPECT_EQ(ask("fs/write_text_file", R"({"content":"x"})")["error"]["message"], "missing path");
  EXPECT_EQ(ask("fs/write_text_file", R"({"path":"../escape.txt","content":"x"})")["error"]["code"], -32602);
  // The refusal must come before anything is created, so the file must not exist beside the
  // workspace either.
  EXPECT_FALSE(fs::exists(base_ / "escape.txt"));
  // A regular file where a parent directory is needed makes creating that directory fail, which is
  // a failure of the write (-32603) and not of the parameters.
  put(root_ / "file", "");
  Json under_file = ask("fs/write_text_file", R"({"path":"file/x.txt","content":"x"})");
  EXPECT_EQ(under_file["error"]["code"], -32603);
  // The failure to create the parent names no path.
  EXPECT_EQ(under_file["error"]["message"].get<std::string>().find(root_.string()), std::string::npos);
}

// System calls take a path as a C string that ends at the first NUL, so "notes.txt\0.bak" handed
// to them would mean notes.txt. Both files exist beforehand so that a write or a replacement would
// show.
TEST_F(AgentRequests, PathsHoldingANulAreRefusedAndTouchNothing) {
  put(root_ / "notes.txt", "notes");
  put(root_ / "inputs" / "plan.dxf", "drawing");
  struct Case {
    const char* method;
    const char* params;
    // The message shows the NUL as a backslash and a zero, so the text itself holds no NUL.
    const char* message;
  } cases[] = {
      {"fs/write_text_file", R"({"path":"notes.txt\u0000.bak","content":"x"})",
       R"(path holds a NUL character: notes.txt\0.bak)"},
      {"fs/write_text_file", R"({"path":"inputs/plan.dxf\u0000","content":"x"})",
       R"(path holds a NUL character: inputs/plan.dxf\0)"},
      {"fs/write_text_file", R"({"path":"sub\u0000dir/new.txt","content":"x"})",
       R"(path holds a NUL character: sub\0dir/new.txt)"},
      {"fs/read_text_file", R"({"path":"notes.txt\u0000.bak"})", R"(path holds a NUL character: notes.txt\0.bak)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(ask(c.method, c.params)["error"], (Json{{"code", -32602}, {"message", c.message}}));
  }
  EXPECT_EQ(get(root_ / "notes.txt"), "notes");
  EXPECT_EQ(get(root_ / "inputs" / "plan.dxf"), "drawing");
  std::vector<std::string> left;
  // The listing is recursive and compared as a whole, so a directory left behind, such as one made
  // for the path with "sub" in it, would show too. It is sorted because the order of iteration is
  // not specified.
  for (const auto& e : fs::recursive_directory_iterator(root_)) left.push_back(e.path().lexically_relative(root_));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"inputs", "inputs/plan.dxf", "notes.txt"}));
}

// Writes past this size fail with EFBIG while the object lives, as writes
// fail on a full disk: after a short write, with the system's text.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &was_);
    rlimit limit = was_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    limit.rlim_cur = bytes;
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead.
    // This has to come before the limit is set.
    xfsz_was_ = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &was_);
    // The earlier handling returns only after the limit has been lifted, so no write in between
    // can meet the limit with the signal active again.
    std::signal(SIGXFSZ, xfsz_was_);
  }

 private:
  rlimit was_{};
  void (*xfsz_was_)(int) = nullptr;
};

TEST_F(AgentRequests, AWriteThatCannotCompleteLeavesTheEarlierFileAndNothingElse) {
  put(root_ / "model.txt", "earlier");
  Json reply;
  {
    // 4096 of the 10000 bytes fit, so the write fails partway. The limit applies to the whole
    // process, so the block ends it before the checks, which may write output of their own.
    FileSizeLimit limit(4096);
    reply = ask("fs/write_text_file", ("{\"path\":\"model.txt\",\"content\":\"" + std::string(10000, 'x') + "\"}").c_str());
  }
  // The message names the file the agent asked for, together with the system's text for the error.
  EXPECT_EQ(reply["error"], (Json{{"code", -32603},
                                  {"message", (root_ / "model.txt").string() + ": " + std::system_category().message(EFBIG)}}));
  EXPECT_EQ(get(root_ / "model.txt"), "earlier");
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  // The earlier file must be the only entry, so nothing that was written on the way may stay
  // behind.
  EXPECT_EQ(names, std::vector<fs::path>{"model.txt"});
}

TEST_F(AgentRequests, OnlyRegularFilesAreReadOrWritten) {
  put(root_ / "real.txt", "real");
  fs::create_directory(root_ / "dir");
  // A plain open of a FIFO for reading waits until a writer comes. None ever does here, so a read
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  korvane::testing::BoundSocket socket(root_ / "sock");
  fs::create_symlink(root_ / "real.txt", root_ / "link.txt");
  // Taken from the system at run time, so that the expectation does not depend on how the platform
  // words the error.
  const std::string is_dir = std::system_category().message(EISDIR);
  struct Case {
    const char* method;
    const char* path;
    std::string error;  // the -32603 text after "{resolved path}: "; empty for success
  } cases[] = {
      {"fs/read_text_file", "dir", is_dir},
      {"fs/read_text_file", ".", is_dir},
      {"fs/read_text_file", "pipe", "not a regular file"},
      {"fs/read_text_file", "sock", "not a regular file"},
      {"fs/write_text_file", "dir", is_dir},
      {"fs/write_text_file", "pipe", "not a regular file"},
      {"fs/write_text_file", "sock", "not a regular file"},
      // A link that stays inside is still followed, to a regular file.
      {"fs/read_text_file", "link.txt", ""},
      {"fs/write_text_file", "link.txt", ""},
  };
  for (const auto& c : cases) {
    // The content is sent with reads as well, which lets one loop serve both methods.
    Json reply = ask(c.method, ("{\"path\":\"" + std::string(c.path) + "\",\"content\":\"new\"}").c_str());
    if (c.error.empty()) {
      EXPECT_FALSE(reply.contains("error")) << c.method << " " << c.path << " " << reply;
      continue;
    }
    // The message shows the resolved path, so "." appears as the workspace itself and not with a
    // dot at its end.
    const fs::path shown = std::string(c.path) == "." ? root_ : root_ / c.path;
    EXPECT_EQ(reply["error"], (Json{{"code", -32603}, {"message", shown.string() + ": " + c.error}}))
        << c.method << " " << c.path;
  }
  EXPECT_EQ(get(root_ / "real.txt"), "new");
  // The new content must reach the file behind the link while the link stays a link; replacing the
  // link itself with a new file would pass the check of its content but not this one.
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
}

TEST_F(AgentRequests, PermissionNoticeComesWithTheReplyAndUnknownMethodsAreRefused) {
  Json reply = ask("session/request_permission", R"({"toolCall":{"title":"Run"},"options":[{"optionId":"y","kind":"allow_once"}]})");
  EXPECT_EQ(to_json_text(reply), R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"y","outcome":"selected"}}})");
  // The notice must be waiting by the time the reply is there, so it is taken without waiting.
  auto n = notices_.try_recv();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<notice::Permission>(*n).tool, "Run");
  EXPECT_EQ(std::get<notice::Permission>(*n).outcome, "allow_once");

  // Method names are matched exactly: another case or a trailing space makes a name unknown, and
  // the message repeats it unchanged.
  for (const char* method : {"fs/Read_text_file", "fs/read_text_file ", "terminal/create"}) {
    Json refused = ask(method, "{}", "req-1");
    EXPECT_EQ(to_json_text(refused), std::string(R"({"error":{"code":-32601,"message":"method not supported by korvane-worker: )") +
                                         method + R"("},"id":"req-1","jsonrpc":"2.0"})");
  }
}
