/*
 * Checks the path an answer takes from raw bytes to channel messages. Chunks go into a cutter that
 * splits off event-stream blocks at blank lines, each block is parsed into a typed event, and the
 * relay turns those events into messages for a recording channel plus one final outcome. The
 * cutter, the parser and the writer are tested alone first, then the relay as a whole. A relay is
 * fed until it returns an outcome, and finish() is called only when no chunk produced one.
 * Expected messages are compared as compact JSON text, so field order and absent fields count too.
 */
#include "ai/answer_stream.hpp"

#include <gtest/gtest.h>

#include "ai/question.hpp"
#include "ai_test_support.hpp"

namespace kivo::ai {
namespace {

using testing::RecordingChannel;
namespace ev = stream_event;

// Drains what is complete so far. Bytes after the last delimiter stay in the cutter, for a later
// append or for take_rest().
std::vector<std::string> all_blocks(SseBlockCutter& cutter) {
  std::vector<std::string> blocks;
  while (auto block = cutter.next()) blocks.push_back(*block);
  return blocks;
}

// In the middle column nullptr means no block at all, while "" would mean one empty block. So
// "\n\n\n\n", two delimiters with nothing before either, is written "|": two empty blocks.
const char* const kCutCases[][3] = {
    // stream, blocks joined by '|', rest
    {"data: a\n\ndata: b\n\n", "data: a|data: b", ""},
    {"data: a\r\n\r\ndata: b", "data: a", "data: b"},
    // "\r\n\n": the "\n\n" matches one byte later; the block keeps its "\r".
    {"data: a\r\n\nx", "data: a\r", "x"},
    {"\n\n\n\n", "|", ""},
    // A lone "\r" is no line end.
    {"a\r\rb\n\r\nc", nullptr, "a\r\rb\n\r\nc"},
    {"a\n\r\n\r\nb\r\n\r\r\n\r\n", "a\n|b\r\n\r", ""},
    {"", nullptr, ""},
};

std::vector<std::string> split_blocks(const char* joined) {
  std::vector<std::string> blocks;
  // Without this, "no blocks" could not be told from "one empty block", because the loop below
  // yields at least one entry.
  if (joined == nullptr) return blocks;
  std::string_view rest(joined);
  for (;;) {
    const auto bar = rest.find('|');
    // Pushing before the test for the end keeps the piece after the last bar, even an empty one.
    // "|" gives "" at bar 0, then the remaining "" is pushed with bar at npos: two entries.
    blocks.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) return blocks;
    rest.remove_prefix(bar + 1);
  }
}

TEST(SseBlockCutter, CutsAtTheFirstDelimiter) {
  for (const auto& c : kCutCases) {
    SseBlockCutter cutter;
    cutter.append(c[0]);
    // The blocks are drained before the rest is taken, so that take_rest() is compared with the
    // undelimited tail alone.
    EXPECT_EQ(all_blocks(cutter), split_blocks(c[1])) << c[0];
    EXPECT_EQ(cutter.take_rest(), c[2]) << c[0];
  }
}

TEST(SseBlockCutter, AnyChunkingGivesTheSameBlocks) {
  // Every stream cut in two at every position, and fed byte by byte.
  for (const auto& c : kCutCases) {
    const std::string stream = c[0];
    // The round at size() + 1 is not a cut but the byte-by-byte run. For the 11 bytes of "data:
    // a\r\n\nx", cuts 0 to 11 give two chunks, the outer ones with an empty half, and 12 gives
    // eleven chunks of one byte.
    for (std::size_t cut = 0; cut <= stream.size() + 1; ++cut) {
      // The views point into `stream`, which has to stay unchanged until the last chunk is
      // appended.
      std::vector<std::string_view> chunks;
      if (cut <= stream.size()) {
        chunks = {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)};
      } else {
        for (std::size_t at = 0; at < stream.size(); ++at) {
          chunks.push_back(std::string_view(stream).substr(at, 1));
        }
      }
      SseBlockCutter cutter;
      std::vector<std::string> blocks;
      for (const auto chunk : chunks) {
        cutter.append(chunk);
        // Draining after each chunk makes the cutter give up a block as soon as its delimiter is
        // whole, and carry a half-seen delimiter over to the next append.
        for (auto& block : all_blocks(cutter)) blocks.push_back(std::move(block));
      }
      EXPECT_EQ(blocks, split_blocks(c[1])) << c[0] << " cut at " << cut;
      EXPECT_EQ(cutter.take_rest(), c[2]) << c[0] << " cut at " << cut;
    }
  }
}

TEST(SseBlockCutter, LooksAtEachByteOfALongEventOnce) {
  // One 1 MiB event arriving in 16 KiB chunks: the search resumes where it
  // stopped instead of starting over with every chunk.
  const std::string event = "data: " + std::string(1 << 20, 'x');
  const std::string stream = event + "\n\n";
  constexpr std::size_t kChunk = 16 * 1024;
  SseBlockCutter cutter;
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    cutter.append(std::string_view(stream).substr(at, kChunk));
    for (auto& block : all_blocks(cutter)) blocks.push_back(std::move(block));
  }
  ASSERT_EQ(blocks, std::vector<std::string>{event});
  // Rounded up: the stream is 6 + 1,048,576 + 2 = 1,048,584 bytes, which makes 64 full chunks and
  // one of 8 bytes, 65 in all.
  const std::size_t chunks = (stream.size() + kChunk - 1) / kChunk;
  // The longest delimiter has four bytes, so up to three may need a second look at each chunk
  // boundary. That allows 1,048,584 + 195 bytes, whereas a search restarted with each chunk would
  // look at about 35 million.
  EXPECT_LE(cutter.bytes_examined(), stream.size() + 3 * chunks);
}

TEST(ParseStreamEvent, EventsByType) {
  struct Case {
    std::string block;
    ServerStreamEvent event;
  };
  // Delta text keeps its spaces, but an error message is trimmed and a blank one gets the default
  // text. A field of the wrong type counts as absent, while an empty `kind` stays an empty string.
  // Valid JSON of an unknown type or shape is ignored rather than refused, and so are the literal
  // [DONE] and a block without data, which keeps comments and pings from ending an answer.
  const Case cases[] = {
      {R"(data: {"type":"delta","text":"  你好 "})", ev::Delta{"  你好 "}},
      {R"(data: {"type":"delta"})", ev::Delta{""}},
      {R"(data: {"type":"delta","text":5})", ev::Delta{""}},
      {R"(data:{"type":"done"})", ev::Done{}},
      {R"(data: {"type":"error","message":"  配额不足 ","kind":"quota_exceeded"})",
       ev::Error{"配额不足", "quota_exceeded"}},
      {R"(data: {"type":"error","message":"  ","kind":"rate_limited"})",
       ev::Error{"AI 服务暂时不可用，请稍后重试。", "rate_limited"}},
      {R"(data: {"type":"error","kind":""})", ev::Error{"AI 服务暂时不可用，请稍后重试。", ""}},
      {R"(data: {"type":"error","message":"m","kind":3})", ev::Error{"m", std::nullopt}},
      {R"(data: {"type":"Done"})", ev::Ignore{}},
      {R"(data: {"type":"ping"})", ev::Ignore{}},
      {R"(data: {"kind":"x"})", ev::Ignore{}},
      {"data: 42", ev::Ignore{}},
      {R"(data: "done")", ev::Ignore{}},
      {"data: [1,2]", ev::Ignore{}},
      {"data: [DONE]", ev::Ignore{}},
      {"data:", ev::Ignore{}},
      {": keep-alive\nevent: message\nid: 7\nretry: 100", ev::Ignore{}},
      // Two data lines holding the halves of one object.
      {"event: delta\ndata: {\"type\":\"delta\",\r\ndata:  \"text\":\"半\"}\r", ev::Delta{"半"}},
      // Only "data:" at the very start, in lower case, makes a data line.
      {" data: {\"type\":\"done\"}\nDATA: {\"type\":\"done\"}\nData: x", ev::Ignore{}},
  };
  for (const Case& c : cases) {
    auto event = parse_stream_event(c.block);
    ASSERT_TRUE(event) << c.block;
    EXPECT_EQ(*event, c.event) << c.block;
  }
}

TEST(ParseStreamEvent, UnrecognisedBlocks) {
  // Data that is not valid JSON is an error, unlike valid JSON of an unexpected shape. The [DONE]
  // exception is case-sensitive, and text after a complete object spoils it. The bytes E4 BD begin
  // a three-byte character whose last byte is missing.
  const std::string blocks[] = {
      "data: [done]",
      "data:\ndata:",  // joins to a lone "\n"
      "data: {\"type\":\"delta\"",
      "data: {} x",
      std::string("data: {\"type\":\"delta\",\"text\":\"\xE4\xBD\"}"),  // cut UTF-8
      std::string("data: x\xC0\xAF"),                                   // overlong
  };
  for (const std::string& block : blocks) {
    auto event = parse_stream_event(block);
    ASSERT_FALSE(event) << block;
    EXPECT_EQ(event.error(), (AiError{"AI 返回了无法识别的内容。", "client_error"}));
  }
}

// An absent `kind` is left out but an empty one is written, so a reader can tell the two apart. A
// missing source location is the exception: it appears as null. An empty source list is still
// written as [].
TEST(WriteStreamEvent, LeavesAbsentFieldsOut) {
  EXPECT_EQ(write_stream_event(done_event("r1")), R"({"type":"done","requestId":"r1"})");
  EXPECT_EQ(write_stream_event(cancelled_event("r1")), R"({"type":"cancelled","requestId":"r1"})");
  EXPECT_EQ(write_stream_event(delta_event("r1", "")),
            R"({"type":"delta","requestId":"r1","text":""})");
  EXPECT_EQ(write_stream_event(error_event("r1", {"坏了", std::nullopt})),
            R"({"type":"error","requestId":"r1","message":"坏了"})");
  EXPECT_EQ(write_stream_event(error_event("r1", {"m", ""})),
            R"({"type":"error","requestId":"r1","message":"m","kind":""})");
  EXPECT_EQ(write_stream_event(sources_event("r1", {})),
            R"({"type":"sources","requestId":"r1","sources":[]})");
  EXPECT_EQ(write_stream_event(sources_event("r1", {{1, "库", "文档", "c", std::nullopt}})),
            R"({"type":"sources","requestId":"r1","sources":[{"index":1,"knowledgeBaseName":"库",)"
            R"("documentName":"文档","citationId":"c","location":null}]})");
}

// The relay fed chunk by chunk, as the reply arrives.
struct Relayed {
  // The compact texts the channel accepted, in order; a failed send leaves nothing here.
  std::vector<std::string> messages;
  // What feed() or finish() returned. An error from the stream shows up here and not among the
  // messages.
  QuestionOutcome outcome;
};

Relayed relay_chunks(const std::vector<std::string>& chunks) {
  auto channel = std::make_shared<RecordingChannel>();
  AnswerRelay relay("r1", channel);
  std::optional<QuestionOutcome> outcome;
  for (const std::string& chunk : chunks) {
    outcome = relay.feed(chunk);
    // An outcome is final, so the remaining chunks are never fed.
    if (outcome) break;
  }
  // The end of the body: finish() deals with a last block that had no delimiter and decides how a
  // stream without a "done" ended.
  if (!outcome) outcome = relay.finish();
  return {channel->texts(), *outcome};
}

// The text goes in unescaped, so it must hold no quote, backslash or control character. The
// request id has to match the "r1" given to the relay.
std::string delta(const std::string& text) {
  return R"({"type":"delta","requestId":"r1","text":")" + text + R"("})";
}
const std::string kDone = R"({"type":"done","requestId":"r1"})";

TEST(AnswerRelay, AwkwardChunkBoundariesGiveTheSameAnswer) {
  const std::string stream =
      "data: {\"type\":\"delta\",\"text\":\"你好\"}\r\n\r\n"
      ": comment\n\n"
      "data: {\"type\":\"delta\",\"text\":\"世界\"}\n\n"
      "data: {\"type\":\"done\"}\n\n";
  // Split inside "你" (3 bytes), inside "data:", inside "\r\n\r\n" and "\n\n".
  const std::size_t first_char = stream.find("你");
  // "你" starts at byte 30, so the second split cuts after its first byte. The third cuts at byte
  // 3, inside "data:", and at byte 34, one byte into "好". The fourth separates the two "\r\n" of a
  // delimiter, and the fifth cuts the last event after "da".
  const std::vector<std::vector<std::string>> splits = {
      {stream},
      {stream.substr(0, first_char + 1), stream.substr(first_char + 1)},
      {stream.substr(0, 3), stream.substr(3, first_char + 1), stream.substr(first_char + 4)},
      {stream.substr(0, stream.find("\r\n\r\n") + 2), stream.substr(stream.find("\r\n\r\n") + 2)},
      {stream.substr(0, stream.find("data: {\"type\":\"done") + 2),
       stream.substr(stream.find("data: {\"type\":\"done") + 2)},
  };
  for (const auto& chunks : splits) {
    const Relayed relayed = relay_chunks(chunks);
    EXPECT_EQ(relayed.messages, (std::vector<std::string>{delta("你好"), delta("世界"), kDone}));
    EXPECT_EQ(relayed.outcome, QuestionOutcome{Completed{}});
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  // The count-and-character constructor makes a string of one byte, so this run has a boundary at
  // each position, including between the two "\n" of a delimiter.
  for (const char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(relay_chunks(bytes).messages,
            (std::vector<std::string>{delta("你好"), delta("世界"), kDone}));
}

TEST(AnswerRelay, EndingsOfTheStream) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
    QuestionOutcome outcome;
  };
  // Expected when the body ends with neither a "done" nor any non-empty text. An explicit "done"
  // completes the question even without text.
  const AiError empty{"AI 没有返回内容，请重试。", "empty_response"};
  // Text already sent is not taken back when an error follows, and no "done" message is sent after
  // it. Empty deltas are not forwarded and do not count as an answer, but a single space does. In
  // the first case, what follows "done" in the same chunk is dropped unread, so its broken tail
  // causes no error.
  const Case cases[] = {
      {"done ends the reading at once",
       {testing::delta_block("a") + "data: {\"type\":\"done\"}\n\n" + testing::delta_block("b") +
        "data: {\"type\":\"delta\""},
       {delta("a"), kDone},
       Completed{}},
      {"done without text", {"data: {\"type\":\"done\"}\n\n"}, {kDone}, Completed{}},
      {"text without done", {testing::delta_block("a")}, {delta("a"), kDone}, Completed{}},
      {"the last event needs no delimiter",
       {testing::delta_block("a"), "data: {\"type\":\"delta\",\"text\":\"b\"}"},
       {delta("a"), delta("b"), kDone},
       Completed{}},
      {"an undelimited last error",
       {"data: {\"type\":\"error\",\"message\":\"m\"}"},
       {},
       AiError{"m", std::nullopt}},
      {"an undelimited last done", {"data: {\"type\":\"done\"}\r\n"}, {kDone}, Completed{}},
      {"nothing at all", {}, {}, empty},
      {"only empty deltas", {testing::delta_block(""), ": ping\n\n"}, {}, empty},
      {"white space is text", {testing::delta_block(" ")}, {delta(" "), kDone}, Completed{}},
      {"an error after text",
       {testing::delta_block("a"), "data: {\"type\":\"error\",\"kind\":\"rate_limited\"}\n\n"},
       {delta("a")},
       AiError{"AI 服务暂时不可用，请稍后重试。", "rate_limited"}},
      {"a block that does not parse",
       {testing::delta_block("a"), "data: nonsense\n\n", testing::delta_block("b")},
       {delta("a")},
       AiError{"AI 返回了无法识别的内容。", "client_error"}},
      {"an unparsable rest",
       {testing::delta_block("a"), "data: {"},
       {delta("a")},
       AiError{"AI 返回了无法识别的内容。", "client_error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Relayed relayed = relay_chunks(c.chunks);
    EXPECT_EQ(relayed.messages, c.messages);
    EXPECT_EQ(relayed.outcome, c.outcome);
  }
}

// `text` cut into pieces of `piece` bytes.
std::vector<std::string> pieces(const std::string& text, std::size_t piece) {
  std::vector<std::string> out;
  // The last piece may be shorter, since substr() stops at the end: 10 bytes in pieces of 4 give
  // 4, 4 and 2.
  for (std::size_t at = 0; at < text.size(); at += piece) out.push_back(text.substr(at, piece));
  return out;
}

TEST(AnswerRelay, ABlockOverTheBoundIsRefusedHoweverItArrives) {
  const AiError refused{"AI 返回了无法识别的内容。", "client_error"};
  // A delta event of exactly this many bytes, delimiter not counted.
  const auto event_of_size = [](std::size_t size) {
    const std::string frame = R"(data: {"type":"delta","text":""})";
    std::string event = frame;
    // Goes in before the closing quote and brace, so the event remains valid JSON. The frame has
    // 32 bytes, so a size of N needs N - 32 fillers; a size below 32 would wrap around.
    event.insert(frame.size() - 2, size - frame.size(), 'x');
    return event;
  };
  // The bound is inclusive: a block of exactly the maximum passes and one byte more is refused.
  for (const std::size_t size : {kMaxStreamBlockBytes, kMaxStreamBlockBytes + 1}) {
    const std::string event = event_of_size(size);
    const bool fits = size <= kMaxStreamBlockBytes;
    // The same block whole in one chunk, grown over many chunks with the longer delimiter, and
    // left over for finish(). The bound must hold on each of these paths.
    const std::vector<std::vector<std::string>> arrivals = {
        {event + "\n\n"},
        pieces(event + "\r\n\r\n", 64 * 1024),
        // The last bytes of the body, with no delimiter.
        pieces(event, 64 * 1024 + 7),
    };
    for (const auto& chunks : arrivals) {
      SCOPED_TRACE(std::to_string(size) + " bytes in " + std::to_string(chunks.size()));
      const Relayed relayed = relay_chunks(chunks);
      if (fits) {
        // An assertion, because the next line reads index 1 and would run past the end of a
        // shorter list.
        ASSERT_EQ(relayed.messages.size(), 2u);
        EXPECT_EQ(relayed.messages[1], kDone);
        EXPECT_EQ(relayed.outcome, QuestionOutcome{Completed{}});
      } else {
        // An oversized block is refused whole; no part of its text reaches the channel.
        EXPECT_EQ(relayed.messages, std::vector<std::string>{});
        EXPECT_EQ(relayed.outcome, QuestionOutcome{refused});
      }
    }
  }
}

TEST(AnswerRelay, ALineThatNeverEndsIsRefusedWithoutGrowing) {
  auto channel = std::make_shared<RecordingChannel>();
  AnswerRelay relay("r1", channel);
  constexpr std::size_t kChunk = 64 * 1024;
  const std::string chunk(kChunk, 'x');
  std::size_t fed = 0;
  std::optional<QuestionOutcome> outcome = relay.feed(R"(data: {"type":"delta","text":")");
  // The second condition ends the test if the relay never refuses; the assertion after the loop
  // then fails instead of the loop running forever.
  while (!outcome && fed < 4 * kMaxStreamBlockBytes) {
    outcome = relay.feed(chunk);
    fed += chunk.size();
    // The buffer may pass the bound by the chunk that has just arrived. The 3 leaves room for a
    // delimiter that is still incomplete, at most "\r\n\r".
    ASSERT_LE(relay.buffered_bytes(), kMaxStreamBlockBytes + kChunk + 3);
  }
  ASSERT_TRUE(outcome);
  const QuestionOutcome refused = AiError{"AI 返回了无法识别的内容。", "client_error"};
  EXPECT_EQ(*outcome, refused);
  // Refused as soon as the line is over the bound, not at some later point.
  EXPECT_LE(fed, kMaxStreamBlockBytes + kChunk);
  EXPECT_TRUE(channel->texts().empty());
}

TEST(AnswerRelay, AFailedSendEndsAsCancelledWithoutReadingOn) {
  auto channel = std::make_shared<RecordingChannel>();
  int sends = 0;
  // Fails the second send only. The counter also includes the refused attempt, which is how the
  // test sees that "c" was never tried.
  channel->on_send = [&sends](const testing::Json&) -> std::optional<std::string> {
    return ++sends == 2 ? std::optional<std::string>("window gone") : std::nullopt;
  };
  AnswerRelay relay("r1", channel);
  const auto outcome =
      relay.feed(testing::delta_block("a") + testing::delta_block("b") + testing::delta_block("c"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, QuestionOutcome{Cancelled{}});
  EXPECT_EQ(sends, 2);
  // The hook runs before a message is recorded, so the refused "b" is missing here although it was
  // attempted.
  EXPECT_EQ(channel->texts(), (std::vector<std::string>{delta("a")}));

  // A "done" that cannot be delivered: cancelled too.
  sends = 0;
  // The first relay has already ended, so this part needs a new one. The channel is reused and its
  // hook replaced before anything is fed.
  AnswerRelay done_relay("r1", channel);
  channel->on_send = [](const testing::Json&) { return std::optional<std::string>("gone"); };
  EXPECT_EQ(done_relay.feed("data: {\"type\":\"done\"}\n\n"), QuestionOutcome{Cancelled{}});
}

}  // namespace
}  // namespace kivo::ai
