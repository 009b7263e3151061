/*
 * Checks how lines of agent output are split, classified and routed, and how replies and errors
 * are written back. Two ways of reading a line are played against each other: classify_stdout_line
 * followed by route_agent_message works on the whole parsed message, while read_agent_line
 * classifies and routes in one step. The describe helpers turn a routed message into a string, so
 * that both results can be compared and a mismatch is readable. The tests share no state, and the
 * table tests put the expected outcome beside each input. The last tests cover waiting requests,
 * which are completed by id or failed on close, and the recognition of authentication errors.
 */
#include "acp/rpc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/text.hpp"

#include "../support/whole_message_routing.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;

namespace {

// Dereferences the parse result unchecked, so the text has to be JSON that parses. Input that may
// be broken goes through classify_stdout_line or read_agent_line instead.
Json parse(const char* text) { return *parse_json(text); }

}  // namespace

TEST(RpcMessages, WrittenCompactWithMembersInKeyOrder) {
  // The input names z before a and y before b, yet the text has them sorted at both levels.
  // Comparing whole strings therefore also pins the absence of blanks.
  EXPECT_EQ(to_json_text(make_request(1, "initialize", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}})),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_EQ(to_json_text(make_notification("session/cancel", Json{{"sessionId", "s"}})),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  // An id may be a string as well as a number, and keeps its quotes in the text.
  EXPECT_EQ(to_json_text(make_error_reply("x", -32601, "nope")),
            R"({"error":{"code":-32601,"message":"nope"},"id":"x","jsonrpc":"2.0"})");
  // A null result is still written as a member, so that the reply remains recognisable as a
  // result.
  EXPECT_EQ(to_json_text(make_result_reply(7, nullptr)), R"({"id":7,"jsonrpc":"2.0","result":null})");
}

TEST(LineSplitter, SplitsOnLineFeedDroppingOneCarriageReturn) {
  // One splitter serves the whole test, because what is left over from one feed is part of what
  // the next one returns.
  LineSplitter s;
  // The unfinished "b" is held back and comes out below as the start of "bc".
  EXPECT_EQ(s.feed("a\r\nb"), (std::vector<std::string>{"a"}));
  // Two line feeds in a row give an empty line. Of the two carriage returns before the third line
  // feed one belongs to the line ending and is dropped, the other is content.
  EXPECT_EQ(s.feed("c\n\n\r\r\nlast"), (std::vector<std::string>{"bc", "", "\r"}));
  // The end of the stream hands out a last line that had no line feed. A second call finds nothing
  // held, which is nullopt and not an empty line.
  EXPECT_EQ(s.finish(), "last");
  EXPECT_EQ(s.finish(), std::nullopt);
  // With no bound given, 100000 bytes pass whole: the first 8192 yield no line, and the piece with
  // the line feed yields the entire line.
  std::string long_line(100000, 'x');
  EXPECT_EQ(s.feed(long_line.substr(0, 8192)).size(), 0u);
  EXPECT_EQ(s.feed(long_line.substr(8192) + "\n"), (std::vector<std::string>{long_line}));
}

// A line past the bound is dropped (reported by its size) or cut, the same
// wherever the stream is split, and the lines after it are whole.
TEST(LineSplitter, LinesPastTheBoundAreDroppedOrCut) {
  // With a bound of 8, "exactly8" just fits and the nine digits are one too long. The 30 x's are
  // followed by a carriage return, which counts towards the size reported for a dropped line,
  // hence 31. The last 13 bytes have no line feed and are judged in finish.
  const std::string stream = "short\nexactly8\n123456789\n" + std::string(30, 'x') + "\r\n\r\nafter\ntoo-long-rest";
  struct Case {
    LineSplitter::Overlong overlong;
    std::vector<std::string> want;
  } cases[] = {
      {LineSplitter::Overlong::Drop,
       {"short", "exactly8", "dropped 9", "dropped 31", "", "after", "dropped 13"}},
      {LineSplitter::Overlong::Cut,
       {"short", "exactly8", "12345678", "xxxxxxxx", "", "after", "too-long"}},
  };
  for (const Case& c : cases) {
    // Piece sizes from one byte up to the whole stream put the cuts at every kind of place, such
    // as between a carriage return and its line feed or right at the bound.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
      SCOPED_TRACE(piece);
      LineSplitter splitter(8, c.overlong);
      std::vector<std::string> got;
      // The line arrives as a view, so it is copied into an owned string before the splitter moves
      // on.
      auto on_line = [&](std::string_view line) { got.emplace_back(line); };
      // Drops go into the same list as the lines, which makes their order relative to the lines
      // part of the comparison.
      auto on_dropped = [&](size_t size) { got.push_back("dropped " + std::to_string(size)); };
      for (size_t at = 0; at < stream.size(); at += piece)
        splitter.feed(std::string_view(stream).substr(at, piece), on_line, on_dropped);
      // Has to follow the last feed, since the tail of the stream is reported here and nowhere
      // else.
      splitter.finish(on_line, on_dropped);
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(StdoutLines, TrimmedThenParsedOrReportedAsText) {
  // The text is expected to be filled for NotJson alone. An empty line has none, and a message is
  // handed over parsed, in its own member.
  struct Case {
    std::string line;
    StdoutLine::Kind kind;
    std::string text;
  } cases[] = {
      {"   ", StdoutLine::Kind::Empty, ""},
      {"", StdoutLine::Kind::Empty, ""},
      {"\xC2\xA0 {\"id\":1} \t", StdoutLine::Kind::Message, ""},
      {"[1,2]", StdoutLine::Kind::Message, ""},
      {"  plain words ", StdoutLine::Kind::NotJson, "plain words"},
      // A bad byte in a string is repaired, and the message kept.
      {"{\"a\":\"\xFF\"}", StdoutLine::Kind::Message, ""},
      // Outside a string it leaves text that is not JSON; so does an
      // overlong (invalid) form of a blank, which is no white space.
      {"\xFF{\"a\":1}", StdoutLine::Kind::NotJson, "\xEF\xBF\xBD{\"a\":1}"},
      {"\xC0\xA0{\"a\":1}", StdoutLine::Kind::NotJson, "\xEF\xBF\xBD\xEF\xBF\xBD{\"a\":1}"},
      {"[[[]]] x", StdoutLine::Kind::NotJson, "[[[]]] x"},
      {std::string(kJsonNestingLimit + 1, '[') + std::string(kJsonNestingLimit + 1, ']'), StdoutLine::Kind::NotJson,
       std::string(kJsonNestingLimit + 1, '[') + std::string(kJsonNestingLimit + 1, ']')},
  };
  for (const auto& c : cases) {
    // The no-break space \xC2\xA0 is trimmed like a plain blank. In the last row the brackets are
    // balanced and the text would be valid JSON, but it is one level deeper than the limit and so
    // counts as plain text.
    auto got = classify_stdout_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
  // Each bad sequence is one U+FFFD in the message's text.
  auto repaired = classify_stdout_line("{\"t\":\"a\xF0\x9F\x98 b\xFF\"}");
  ASSERT_EQ(repaired.kind, StdoutLine::Kind::Message);
  // \xF0\x9F\x98 is a four-byte character lacking its last byte: the three bytes become one
  // replacement, and the blank after them survives. The lone \xFF becomes the second replacement.
  EXPECT_EQ(repaired.message, (Json{{"t", "a\xEF\xBF\xBD b\xEF\xBF\xBD"}}));
}

// The method decides first. With one, an id that is not null makes a request, while a missing or
// null id makes a notice, if the method is known or starts with an underscore. Without a method,
// an integer id makes a response, and the rest goes nowhere.
TEST(Routing, MessagesGoToRequestsNoticesResponsesOrNowhere) {
  enum Want { Nothing, Request, Update, Extension, Result, Failure };
  struct Case {
    const char* message;
    Want want;
    // Null in the rows that expect a request or nothing, where it is not compared.
    Json value;  // update, extension params, result
    // Failure rows set the code and text. An error that is null, or has a code that is no integer,
    // gets -32603; a message that is no string becomes "unknown error". The two fall back
    // separately: code "1" with message "m" gives -32603 and "m".
    std::int64_t code = 0;
    std::string text = {};
  } cases[] = {
      {R"({"method":"session/update","params":{"update":{"k":1}}})", Update, Json{{"k", 1}}},
      {R"({"method":"session/update","id":null,"params":{"update":2}})", Update, 2},
      {R"({"method":"session/update","params":{}})", Nothing, nullptr},
      {R"({"method":"session/update","id":5,"params":{"update":2}})", Request, nullptr},
      {R"({"method":"_x/y"})", Extension, nullptr},
      {R"({"method":"_x/y","params":[1]})", Extension, Json::array({1})},
      {R"({"method":"other/thing","params":{}})", Nothing, nullptr},
      {R"({"id":3,"result":{}})", Result, Json::object()},
      {R"({"id":3})", Result, nullptr},
      {R"({"id":3,"error":null})", Failure, nullptr, -32603, "unknown error"},
      {R"({"id":3,"error":{"code":1.5,"message":7}})", Failure, nullptr, -32603, "unknown error"},
      {R"({"id":3,"error":{"code":"1","message":"m"}})", Failure, nullptr, -32603, "m"},
      {R"({"id":3,"error":{"code":-32000,"message":"auth"},"result":1})", Failure, nullptr, -32000, "auth"},
      {R"({"id":"3","result":{}})", Nothing, nullptr},
      {R"({"id":3.0,"result":{}})", Nothing, nullptr},
      {R"({"id":18446744073709551615,"result":{}})", Nothing, nullptr},
      {R"([{"id":3,"result":{}}])", Nothing, nullptr},
      {R"(null)", Nothing, nullptr},
      {R"({"jsonrpc":"2.0"})", Nothing, nullptr},
  };
  for (const auto& c : cases) {
    auto routed = route_agent_message(parse(c.message));
    SCOPED_TRACE(c.message);
    // A failed ASSERT returns from the whole test, so the rows after it are not run; a failed
    // EXPECT lets the loop go on.
    switch (c.want) {
      case Nothing:
        EXPECT_TRUE(std::holds_alternative<std::monostate>(routed));
        break;
      case Request: {
        auto* r = std::get_if<IncomingRequest>(&routed);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->method, "session/update");
        // The id of a request is JSON text, not a number, because it is sent back as it came.
        EXPECT_EQ(r->id, "5");
        break;
      }
      case Update: {
        auto* n = std::get_if<AgentNotice>(&routed);
        ASSERT_TRUE(n);
        ASSERT_TRUE(std::holds_alternative<notice::SessionUpdate>(*n));
        EXPECT_EQ(std::get<notice::SessionUpdate>(*n).update, c.value);
        break;
      }
      case Extension: {
        auto* n = std::get_if<AgentNotice>(&routed);
        ASSERT_TRUE(n);
        // std::get throws if the notice is of another kind, which ends the test as a failure.
        auto& ext = std::get<notice::Extension>(*n);
        EXPECT_EQ(ext.method, "_x/y");
        EXPECT_EQ(ext.params, c.value);
        break;
      }
      case Result: {
        auto* r = std::get_if<IncomingResponse>(&routed);
        ASSERT_TRUE(r);
        // The id of a response is a 64-bit signed integer, as the ids of our own requests are.
        // That is why "3", 3.0 and 18446744073709551615 in the table match no request and are
        // routed to nothing.
        EXPECT_EQ(r->id, 3);
        // A response with neither result nor error counts as a result of null.
        EXPECT_EQ(std::get<RpcResult>(r->reply).value, c.value);
        break;
      }
      case Failure: {
        auto* r = std::get_if<IncomingResponse>(&routed);
        ASSERT_TRUE(r);
        // The error is looked at before the result: the row carrying both code -32000 and
        // "result":1 has to end up here.
        auto& e = std::get<RpcError>(r->reply);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.text);
        break;
      }
    }
  }
}

TEST(Routing, RequestKeepsItsIdAndDefaultsParamsToNull) {
  auto routed = route_agent_message(parse(R"({"method":"fs/read_text_file","id":"abc"})"));
  auto& r = std::get<IncomingRequest>(routed);
  // The quotes belong to the id's text. Without them the reply would carry abc, which is not JSON.
  EXPECT_EQ(r.id, "\"abc\"");
  EXPECT_TRUE(r.params.is_null());
}

namespace {

// Everything a routed message hands on, kinds of the JSON values included.
std::string describe_json(const Json& v) {
  std::string kinds;
  // A stack of its own replaces recursion, so deep nesting costs no call depth. The pointers lead
  // into v, which is not changed meanwhile. Children come out last first, which does no harm as
  // both sides of a comparison are walked the same way.
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    kinds += j->type_name();
    kinds += j->is_number_unsigned() ? "u " : " ";
    // Iterating over a scalar yields the scalar itself, so without the check for a structured
    // value a number would be pushed again and again and the loop would not end.
    for (const auto& item : *j)
      if (j->is_structured()) todo.push_back(&item);
  }
  return to_json_text(v) + " (" + kinds + ")";
}

// The leading word names the kind of message. Two routes that agree on the JSON but not on the
// kind still give different strings.
std::string describe(const RoutedMessage& routed) {
  if (auto* r = std::get_if<IncomingRequest>(&routed))
    return "request " + r->method + " " + r->id + " " + describe_json(r->params);
  if (auto* n = std::get_if<AgentNotice>(&routed)) {
    if (auto* u = std::get_if<notice::SessionUpdate>(n)) return "update " + describe_json(u->update);
    // A chunk is expanded to its full update again, so its content is compared in the same form as
    // a plain update, with the prefix keeping the two apart.
    if (auto* c = std::get_if<notice::TextChunk>(n)) return "chunk " + describe_json(c->update());
    if (auto* e = std::get_if<notice::Extension>(n)) return "extension " + e->method + " " + describe_json(e->params);
    return "permission";
  }
  if (auto* r = std::get_if<IncomingResponse>(&routed)) {
    if (auto* e = std::get_if<RpcError>(&r->reply))
      return "error " + std::to_string(r->id) + " " + std::to_string(e->code) + " " + e->message;
    return "result " + std::to_string(r->id) + " " + describe_json(std::get<RpcResult>(r->reply).value);
  }
  return "nothing";
}

}  // namespace

// An update of exactly a text chunk's shape is handed on as its text alone,
// however it was read; any other shape stays the update it was.
TEST(Routing, TextChunksComeAsTheirText) {
  struct Case {
    const char* update;
    // Empty where the update has to stay a plain SessionUpdate. One extra member, even a null one,
    // is enough for that, since the short form has no place to keep it.
    std::optional<notice::TextChunk> chunk;
  } cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", notice::TextChunk{false, "hi"}},
      {R"({"content":{"text":"","type":"text"},"sessionUpdate":"agent_thought_chunk"})", notice::TextChunk{true, ""}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":null}})", std::nullopt},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"u"}})", std::nullopt},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"_meta":"m"})", std::nullopt},
      {R"({"sessionUpdate":"tool_call","content":{"type":"text","text":"x"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // The prefix leaves the params and the message open; the closing braces after the update end
    // both.
    const std::string line = std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)") +
                             c.update + "}}";
    // Both readers run on the same line. The braced list holds the two routed messages for the
    // whole loop, so the pointers taken from them below remain valid.
    for (const RoutedMessage& routed : {read_agent_line(line).routed, route_agent_message(parse(line.c_str()))}) {
      auto* n = std::get_if<AgentNotice>(&routed);
      ASSERT_TRUE(n);
      if (c.chunk) {
        auto* chunk = std::get_if<notice::TextChunk>(n);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->thought, c.chunk->thought);
        EXPECT_EQ(chunk->text, c.chunk->text);
        // Nothing may be lost in the short form: the full update has to come back from the flag
        // and the text. Member order does not matter to the comparison, as the row with content
        // first shows.
        EXPECT_EQ(chunk->update(), parse(c.update));
      } else {
        auto* update = std::get_if<notice::SessionUpdate>(n);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->update, parse(c.update));
      }
    }
  }
}

// The reader builds only the members routing reads; what it hands on must be
// what routing the whole parsed message gives.
TEST(Routing, ReadingALineRoutesItLikeTheWholeMessage) {
  // Repeated members are here because a reader that picks out members must settle on the same one
  // as a full parse. The nested "method" and "id" of other members must not be taken for the
  // message's own. In the nesting rows the message's braces are a level too, so kJsonNestingLimit
  // brackets inside it are one too many, even under "x", which routing does not use.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"k":[1,-2,3.5,"x"]}}})",
      R"({"method":"session/update","id":null,"params":{"update":2}})",
      R"({"method":"session/update","params":{}})",
      R"({"method":"session/update","id":5,"params":{"update":2}})",
      R"({"method":"_x/y"})",
      R"({"method":"_x/y","params":[1,{"a":null}]})",
      R"({"method":"other/thing","params":{}})",
      R"({"method":7,"id":3,"result":1})",
      R"({"method":"a","method":"_b","params":1,"params":[2]})",
      R"({"method":"_b","method":null})",
      R"({"id":3,"result":{}})",
      R"({"id":3})",
      R"({"id":3,"id":null,"result":1})",
      R"({"id":null,"id":4,"result":1})",
      R"({"id":3,"error":null})",
      R"({"id":3,"error":{"code":1.5,"message":7}})",
      R"({"id":3,"error":{"code":-32000,"message":"auth"},"result":1})",
      R"({"id":"3","result":{}})",
      R"({"id":3.0,"result":{}})",
      R"({"id":18446744073709551615,"result":{}})",
      R"({"id":9223372036854775807,"result":18446744073709551616})",
      R"({"x":{"method":"_in","id":1,"params":{"update":1}},"y":[{"id":2}],"id":4,"result":[[{"id":5}]]})",
      R"({"params":{"update":1},"method":"session/update","z":{"a":[{"b":{}}]}})",
      // Text chunks, and shapes near them.
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})",
      R"({"params":{"update":{"content":{"text":"a
b é"","type":"text"},"sessionUpdate":"agent_thought_chunk"}},"method":"session/update"})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":{}}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"_meta":{}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"x"}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":"text"}}})",
      R"({"method":"session/update","params":{"update":"agent_message_chunk"}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}},"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"b"}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}},"update":3}})",
      R"({"method":"session/update","params":{"sessionId":"s","extra":{"a":[1]},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"c","title":"Read","rawInput":{"path":"p","limit":4}}}})",
      R"({"method":"session/update","id":9,"params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})",
      R"({"method":"_x/chunk","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})",
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}},"params":{}})",
      R"([{"id":3,"result":{}}])",
      R"("text")",
      R"(null)",
      R"({"jsonrpc":"2.0"})",
      R"({})",
      "\xEF\xBB\xBF{\"id\":1,\"result\":2}",
      "  {\"id\":1,\"result\":\"a\xFF\"}\t",
      // Not valid UTF-8: overlong, surrogate, above U+10FFFF, cut short, outside a string.
      "{\"id\":1,\"result\":\"\xC0\xAF\"}", "{\"id\":1,\"result\":\"\xED\xA0\x80\"}",
      "{\"id\":1,\"result\":\"\xF4\x90\x80\x80\"}", "{\"id\":1,\"result\":\"\xE2\x82\"}",
      "{\"id\":1,\"result\":1}\xFF", "{\"id\":1,\"\xFF\":2,\"result\":3}",
      "{\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\","
      "\"content\":{\"type\":\"text\",\"text\":\"a\xE2\x82 \xF0\x9F\x98\x80\"}}}}",
      R"({"id":1,"result":1e400})",
      R"({"id":1,"result":"\ud83d\ude00\u0000"})",
      R"({"id":1,"result":{"a":1},"junk":[1,)",
      R"({"id":1,"result":2} x)",
      "plain words",
      "",
      std::string(kJsonNestingLimit - 1, '[') + std::string(kJsonNestingLimit - 1, ']'),
      "{\"id\":1,\"result\":" + std::string(kJsonNestingLimit - 1, '[') + std::string(kJsonNestingLimit - 1, ']') + "}",
      "{\"id\":1,\"result\":" + std::string(kJsonNestingLimit, '[') + std::string(kJsonNestingLimit, ']') + "}",
      "{\"id\":1,\"x\":" + std::string(kJsonNestingLimit, '[') + std::string(kJsonNestingLimit, ']') + "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    WholeLine whole = classify_stdout_line(line);
    AgentLine read = read_agent_line(line);
    EXPECT_EQ(read.kind, whole.kind);
    // The quick reader's text may still hold bad bytes, whereas the other's is already repaired,
    // so the repair is applied here before comparing.
    EXPECT_EQ(utf8_lossy(read.text), whole.text);
    // The parsed message means something for this kind alone; for the others, kind and text say
    // everything.
    if (whole.kind == StdoutLine::Kind::Message) {
      EXPECT_EQ(describe(read.routed), describe(route_agent_message(whole.message)));
    }
  }
}

// What a line may cost: a message whose values would cost more than the
// bound to hold is over the budget, read the quick way or the thorough one
// (a nesting at the limit takes the thorough one), and a request among them
// keeps what its answer needs.
TEST(AgentLines, MessagesThatWouldCostTooMuchAreOverBudget) {
  // Builds the inside of an array: objects(3) is {},{},{} with no comma at the end.
  auto objects = [](size_t n) {
    std::string items;
    for (size_t i = 0; i < n; ++i) items += i ? ",{}" : "{}";
    return items;
  };
  // Leaves a margin of 200 values for the enclosing message and the nested arrays of deep. Adding
  // 400 to it lands 200 values past the bound, so neither side depends on the exact cost of the
  // rest.
  const size_t fits = kMaxAgentMessageCost / kJsonValueCost - 200;
  // One bracket fewer than the limit, because the message's own braces are the first level.
  const std::string deep =
      ",\"d\":" + std::string(kJsonNestingLimit - 1, '[') + std::string(kJsonNestingLimit - 1, ']');
  using Request = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string line;
    StdoutLine::Kind kind;
    Request request;
  } cases[] = {
      {R"({"method":"_x","params":[)" + objects(fits) + "]}", StdoutLine::Kind::Message, std::nullopt},
      {R"({"method":"_x","params":[)" + objects(fits) + "]" + deep + "}", StdoutLine::Kind::Message, std::nullopt},
      {R"({"method":"_x","params":[)" + objects(fits + 400) + "]}", StdoutLine::Kind::OverBudget, std::nullopt},
      {R"({"method":"_x","params":[)" + objects(fits + 400) + "]" + deep + "}", StdoutLine::Kind::OverBudget,
       std::nullopt},
      {R"({"id":"r\u0031","method":"fs/write_text_file","params":[)" + objects(fits + 400) + "]}",
       StdoutLine::Kind::OverBudget, Request{{"fs/write_text_file", R"("r\u0031")"}}},
      {R"({"method":"x/y","params":[)" + objects(fits + 400) + "]" + deep + R"(,"id":7})",
       StdoutLine::Kind::OverBudget, Request{{"x/y", "7"}}},
      // No request without a method, and not with an id of null.
      {R"({"id":7,"result":[)" + objects(fits + 400) + "]}", StdoutLine::Kind::OverBudget, std::nullopt},
      {R"({"id":null,"method":"x/y","params":[)" + objects(fits + 400) + "]}", StdoutLine::Kind::OverBudget,
       std::nullopt},
      // Past the bound and broken: not JSON.
      {R"({"id":7,"method":"x/y","params":[)" + objects(fits + 400) + "]", StdoutLine::Kind::NotJson, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lines are far too long to print, so the trace shows their start and their length.
    SCOPED_TRACE(c.line.substr(0, 40) + "... of " + std::to_string(c.line.size()) + " bytes");
    AgentLine read = read_agent_line(c.line);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.request, c.request);
    if (read.kind == StdoutLine::Kind::Message) { EXPECT_LE(read.cost, kMaxAgentMessageCost); }
    // The text covers the whole line here, since these rows have no blanks at the ends to trim.
    if (read.kind == StdoutLine::Kind::NotJson) { EXPECT_EQ(read.text.size(), c.line.size()); }
  }
}

// A long line of the reader's own is read in pieces, and routed as when it
// is read whole; one in doubt is read whole either way.
TEST(AgentLines, LongOwnedLinesRouteAsWhenReadWhole) {
  // This string alone reaches the length constant, so the lines built around it are longer still.
  const std::string text(kLongAgentLine, 'x');
  std::string objects;
  // Each "{}," is three bytes, so the string is about kLongAgentLine bytes long and holds a third
  // as many values. It ends in a comma, which is why the row using it closes with one more {}.
  for (size_t i = 0; i < kLongAgentLine / 3; ++i) objects += "{},";
  const std::string update = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)";
  const std::vector<std::string> lines = {
      update + R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text + R"("}}}})",
      update + R"({"sessionUpdate":"tool_call","toolCallId":"c","title":")" + text + R"(","n":[1,2.5,-3]}}})",
      R"({"method":"fs/write_text_file","params":{"content":")" + text + R"("},"id":1.0})",
      R"({"id":4,"result":{"content":")" + text + "\u00e9\\\"" + R"("}})",
      // In doubt (JsonCheck tells the other kinds): a bad byte in a string.
      update + R"({"k":")" + text + "\xFF" + R"("}}})",
      // Refused: cut short, and a bad byte outside a string.
      R"({"id":4,"result":")" + text,
      R"({"id":4,"result":")" + text + "\"}\xFF",
      // Over the budget, found only after a part was read.
      R"({"method":"x/y","id":[5],"params":[")" + std::string(kLongAgentLine / 4, 'x') + "\"," + objects + "{}]}",
  };
  for (const std::string& whole : lines) {
    SCOPED_TRACE(whole.substr(0, 60));
    AgentLine unowned = read_agent_line(whole);
    // The owning read works on a copy, which leaves the table's line intact for the check after
    // the loop. The copy is declared before the result and so outlives it.
    std::string line = whole;
    AgentLine owned = read_agent_line(line, true);
    EXPECT_EQ(owned.kind, unowned.kind);
    EXPECT_EQ(describe(owned.routed), describe(unowned.routed));
    EXPECT_EQ(owned.request, unowned.request);
  }
  // The loop would also pass if both reads lost the request, so its actual value is pinned once.
  // The id is an array and is kept as its text.
  EXPECT_EQ(read_agent_line(lines.back()).request, (std::pair<std::string, std::string>{"x/y", "[5]"}));
}

TEST(AgentExit, TheMessageSaysHowTheAgentEnded) {
  struct Case {
    // A status above 128 stands for a signal, the number being what is left after taking off 128:
    // 137 is signal 9. Exactly 128 leaves no signal and reads as a plain exit.
    int status;
    // Set when the worker ended the agent itself. The same status 137 then gives the plain
    // message, as the hint about memory would mislead.
    bool closed;
    const char* message;
  } cases[] = {
      {0, false, "agent process exited"},
      {1, false, "agent process exited"},
      {-1, false, "agent process exited"},
      {128, false, "agent process exited"},
      {128 + 9, false, "agent process was killed by signal 9 (SIGKILL), as the kernel does when memory runs out"},
      {128 + 11, false, "agent process was killed by signal 11"},
      // Ended by the worker itself.
      {128 + 9, true, "agent process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(agent_exit_message(c.status, c.closed), c.message);
  }
}

// An agent request's id goes back byte for byte as the agent wrote it,
// whatever it is and wherever it stands in the message.
TEST(Routing, RequestIdsGoBackAsWritten) {
  // Several of these do not survive a trip through a parsed number: 18446744073709551617 is beyond
  // 64 bits, and 1E2 would be written differently. Others hold quotes, braces and brackets inside
  // strings, on which a scan that ignores strings would stop too early.
  const std::vector<std::string> ids = {
      "18446744073709551617", "-9223372036854775809", "123456789012345678901234567890", "1.0", "-0", "1E2",
      "0.1e-7", "7", "\"x\"", R"("\u0041\/\"}")", "\"\"", "true", "[1,{\"a\":\"}]\"}]", R"({"k":["\\",{}]})",
  };
  auto lines_for = [](const std::string& id) {
    return std::vector<std::string>{
        R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"x/y","params":{"id":2}})",
        R"({"method":"x/y","params":{"a":"\"id\":3"},"id":)" + id + "}",
        " \t{ \"method\" : \"x/y\" , \"id\" :\n" + id + "\r\n}  ",
        R"({"id":null,"method":"x/y","i\u0064":)" + id + "}",
        R"({"id":4,"method":"x/y","id":)" + id + "}",
        "\xEF\xBB\xBF{\"method\":\"x/y\",\"id\":" + id + "}",
    };
  };
  for (const std::string& id : ids) {
    for (const std::string& line : lines_for(id)) {
      SCOPED_TRACE(line);
      AgentLine read = read_agent_line(line);
      auto* request = std::get_if<IncomingRequest>(&read.routed);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->id, id);
      // The reply is built with a null id and reply_text puts the request's text in its place. The
      // id is not parsed on the way, so its digits and escapes cannot change.
      EXPECT_EQ(reply_text(make_result_reply(nullptr, Json{{"b", 1}, {"a", "z"}}), request->id),
                R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"a":"z","b":1}})");
      EXPECT_EQ(reply_text(make_error_reply(nullptr, kMethodNotFoundCode, "m"), request->id),
                R"({"error":{"code":-32601,"message":"m"},"id":)" + id + R"(,"jsonrpc":"2.0"})");
    }
  }
  // A bad byte in a string id is repaired, as anywhere in a line.
  AgentLine repaired = read_agent_line("{\"method\":\"x/y\",\"id\":\"a\xFF\"}");
  ASSERT_TRUE(std::holds_alternative<IncomingRequest>(repaired.routed));
  // So byte for byte holds for ids that are valid UTF-8; here \xFF goes back as the three bytes of
  // U+FFFD, with the quotes kept.
  EXPECT_EQ(std::get<IncomingRequest>(repaired.routed).id, "\"a\xEF\xBF\xBD\"");
}

// A whole number of a reply is named in the digits the agent wrote, also
// past the 64-bit range where the parsed value holds only a float, by
// either reader; the reply's text is kept only for such a number.
TEST(Routing, WholeNumbersOfAResultAsWritten) {
  // Nesting at the limit (message, result, then these) sends a line to the
  // thorough reader.
  const std::string deep =
      ",\"d\":" + std::string(kJsonNestingLimit - 2, '[') + std::string(kJsonNestingLimit - 2, ']');
  // The text is kept as soon as an integer outside the 64-bit range stands anywhere in the result,
  // even in "w" or in a "v" that a later one replaces. Whether "v" has a version is a separate
  // question: it needs a whole number that is not negative, written without point or exponent. So
  // 1.8446744073709552e19 gives none, and -0 gives "0".
  struct Case {
    std::string result;
    std::optional<std::string> version;
    bool text_kept;
  } cases[] = {
      {R"({"v":1})", "1", false},
      {R"({"v":-0})", "0", false},
      {R"({"v":18446744073709551615})", "18446744073709551615", false},
      {R"({"v":18446744073709551616})", "18446744073709551616", true},
      {R"({"v":18446744073709551616)" + deep + "}", "18446744073709551616", true},
      {R"({ "v" : 123456789012345678901234567890 , "w":[]})", "123456789012345678901234567890", true},
      {R"({"v":3,"v":18446744073709551617})", "18446744073709551617", true},
      {R"({"v":18446744073709551617,"v":3})", "3", true},
      {R"({"v":1.0})", std::nullopt, false},
      {R"({"v":1e30)" + deep + "}", std::nullopt, false},
      {R"({"v":2.5,"w":18446744073709551616})", std::nullopt, true},
      {R"({"v":1.8446744073709552e19,"w":18446744073709551616})", std::nullopt, true},
      {R"({"v":-18446744073709551616})", std::nullopt, true},
      {R"({"v":-1})", std::nullopt, false},
      {R"({"v":"18446744073709551616"})", std::nullopt, false},
      {R"({"w":18446744073709551616})", std::nullopt, true},
      {R"([18446744073709551616])", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const std::string line = R"({"id":5,"jsonrpc":"2.0","result":)" + c.result + "}";
    SCOPED_TRACE(line.substr(0, 120));
    AgentLine read = read_agent_line(line);
    auto* response = std::get_if<IncomingResponse>(&read.routed);
    ASSERT_TRUE(response);
    const RpcResult& result = std::get<RpcResult>(response->reply);
    // With a repeated "v" the last one counts, in the kept text as in the parsed value.
    EXPECT_EQ(whole_number_member(result, "v"), c.version);
    EXPECT_EQ(!result.written.empty(), c.text_kept);
  }
}

TEST(PendingRequests, CompletesByIdAndFailsEverythingOnceClosed) {
  // The body is a coroutine and can hold no plain return, which is what the ASSERT macros expand
  // to. Hence the checks are EXPECT throughout.
  block_on([]() -> Task<void> {
    PendingRequests pending;
    auto one = pending.insert(1);
    auto two = pending.insert(2);
    // No request 9 was registered, so the reply is turned away and the waiting ones are left
    // alone.
    EXPECT_FALSE(pending.complete(9, RpcResult{Json(1), {}}));
    // The reply comes before anybody waits for it, and is held until recv below picks it up.
    EXPECT_TRUE(pending.complete(1, RpcResult{Json{{"ok", true}}, {}}));
    EXPECT_FALSE(pending.complete(1, RpcResult{Json(2), {}}));  // a second reply finds no entry
    auto got = co_await one.recv();
    EXPECT_EQ(std::get<RpcResult>(*got).value, (Json{{"ok", true}}));

    // Hands the error to the request still waiting, number 2, and empties the table. Number 1
    // already had its reply.
    pending.close(RpcError{kInternalErrorCode, kAgentExitedMessage});
    EXPECT_EQ(pending.size(), 0u);
    auto failed = co_await two.recv();
    EXPECT_EQ(std::get<RpcError>(*failed).message, "agent process exited");
    // Registered after the end of the output: fails at once instead of hanging.
    auto late = co_await pending.insert(3).recv();
    // The error given to close is remembered, so a request registered afterwards gets the same
    // code.
    EXPECT_EQ(std::get<RpcError>(*late).code, -32603);
  }());
}

TEST(NeedsAuthentication, LooksForTheAuthCodeAnywhereInTheChain) {
  // The code is found beneath two layers of context, so callers may add context freely without
  // hiding it.
  EXPECT_TRUE(needs_authentication(rpc_error({-32000, "login"}).context("ACP session/new").context("outer")));
  EXPECT_FALSE(needs_authentication(rpc_error({-32603, "x"}).context("ACP session/new")));
  // This error reads exactly like the real one but carries no code: the decision rests on the
  // code, not on the wording.
  EXPECT_FALSE(needs_authentication(Error("agent error -32000: login")));
  // Context is printed in front of the error it was added to, all on one line.
  EXPECT_EQ(rpc_error({-32000, "login"}).context("ACP session/new").one_line(),
            "ACP session/new: agent error -32000: login");
}
