/*
 * Checks the strict JSON reader and the writers. It covers what parse_strict refuses and the words
 * its errors contain, nesting bounds, member order, integers versus floats, and the escapes of
 * pretty, compact and option-driven output. It also checks key checking, linear-time parsing of
 * very large objects, the two last-value-wins modes, and how short and fast the refusal of a large
 * damaged text is.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "thread_time.hpp"

namespace sj = session_core::json;

// Each case must fail with the fragment in its message. The nested case repeats "a" inside x's own
// object, while the "a" inside b is a separate object and does not clash. Trailing data, a
// trailing comma and empty input all give a parse error.
TEST(StrictJson, RefusesWhatRecordsNeverHold) {
  struct Case {
    std::string bytes;
    std::string fragment;  // part of the expected message
  } cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"x":{"a":1,"b":{"a":3},"a":2}})", "duplicate key \"a\""},
      {"{} {}", "parse error"},
      {"{\"a\":\"\xC3\x28\"}", "invalid"},
      {"[1,]", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = sj::parse_strict(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << c.bytes << " -> " << r.error().message;
  }
}

// Seventy levels fail by default and sixty-four pass; a max_depth of 2 refuses three levels of
// arrays.
TEST(StrictJson, BoundsNesting) {
  std::string deep(70, '[');
  deep += std::string(70, ']');
  auto r = sj::parse_strict(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("nesting"), std::string::npos);
  EXPECT_TRUE(sj::parse_strict(std::string(64, '[') + std::string(64, ']')).has_value());
  EXPECT_FALSE(sj::parse_strict(std::string(3, '[') + std::string(3, ']'), {.max_depth = 2}).has_value());
}

// The leading space and trailing CRLF are accepted. Keys come back in written order "bacd", not
// sorted. 1.0 is not an integer. The largest u64 is read whole, while get_u64 refuses both a float
// and a negative value.
TEST(StrictJson, KeepsOrderAndTellsIntegersFromFloats) {
  auto r = sj::parse_strict(" {\"b\":1,\"a\":1.0,\"c\":-2,\"d\":18446744073709551615}\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string keys;
  for (auto& [k, v] : r->items()) keys += k;
  EXPECT_EQ(keys, "bacd");
  EXPECT_TRUE(sj::is_integer((*r)["b"]));
  EXPECT_FALSE(sj::is_integer((*r)["a"]));
  EXPECT_EQ(*sj::get_i64(*r, "c"), -2);
  EXPECT_EQ(*sj::get_u64(*r, "d"), 18446744073709551615ULL);
  EXPECT_FALSE(sj::get_u64(*r, "a").has_value());
  EXPECT_FALSE(sj::get_u64(*r, "c").has_value());
}

TEST(JsonWrite, PrettyAndCompactFollowTheRecordEscapes) {
  sj::Json v = sj::Json::object();
  v["schema"] = "meeting/2";
  v["text"] = std::string("q\" b\\ \b\f\n\r\t \x01 \x1f \x7f é/", 21);
  v["n"] = 42;
  v["none"] = nullptr;
  v["list"] = sj::Json::array();
  v["obj"] = sj::Json::object();
  v["nested"] = {{"k", true}};
  const std::string text_escaped = "q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f \x7f é/";
  // Pretty output indents by two spaces with ": " after keys, prints empty containers as [] and
  // {}, and keeps insertion order; compact output drops all spacing.
  EXPECT_EQ(*sj::write_pretty(v),
            "{\n  \"schema\": \"meeting/2\",\n  \"text\": \"" + text_escaped +
                "\",\n  \"n\": 42,\n  \"none\": null,\n  \"list\": [],\n  \"obj\": {},\n  \"nested\": {\n    \"k\": true\n  }\n}");
  EXPECT_EQ(*sj::write_compact(v), "{\"schema\":\"meeting/2\",\"text\":\"" + text_escaped +
                                       "\",\"n\":42,\"none\":null,\"list\":[],\"obj\":{},\"nested\":{\"k\":true}}");
}

TEST(JsonWrite, SortedKeysEscapedSolidusAndFinalNewline) {
  sj::Json v = sj::Json::object();
  v["schema"] = "capture-event/1";
  v["event"] = "paused";
  // With sort_keys, "event" comes before "schema"; the solidus is written as \/ and final_newline
  // appends one LF. Parsing the output back shows that \/ reads as a plain solidus.
  auto out = sj::write(v, {.pretty = false, .escape_solidus = true, .sort_keys = true, .final_newline = true});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"event\":\"paused\",\"schema\":\"capture-event\\/1\"}\n");
  auto back = sj::parse_strict(*out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["schema"], "capture-event/1");
}

// Writing a string that is not valid UTF-8 yields an empty result rather than throwing.
TEST(JsonWrite, InvalidUtf8IsAnErrorNotAnException) {
  sj::Json v = sj::Json::object();
  v["bad"] = std::string("\xC3\x28");
  EXPECT_FALSE(sj::write_pretty(v).has_value());
}

// The second list names keys that must appear and the third keys that may appear. An unknown key
// is reported before a missing one, and giving "z" as optional turns the first failure into
// missing "b".
TEST(JsonFields, RequireKeysReportsUnknownThenMissing) {
  auto v = *sj::parse_strict(R"({"a":1,"z":2})");
  auto unknown = sj::require_keys(v, {"a", "b"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown key \"z\"");
  auto missing = sj::require_keys(v, {"a", "b"}, {"z"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing key \"b\"");
  EXPECT_TRUE(sj::require_keys(v, {"a"}, {"z", "y"}).has_value());
}

TEST(StrictJson, LargeObjectsParseInLinearTime) {
  // 200,000 members: a lookup per member would take minutes.
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  auto start = std::chrono::steady_clock::now();
  auto r = sj::parse_strict(text);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), 200000u);
  EXPECT_EQ((*r)["k199999"], 199999);
  EXPECT_EQ(r->begin().key(), "k0");
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // The same text with "k7" repeated at the very end must still be caught, so duplicate detection
  // covers the whole object.
  auto dup = sj::parse_strict(text.substr(0, text.size() - 1) + ",\"k7\":1}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate key \"k7\"");
}

// A repeated key's later value replaces the earlier one but keeps the first position: "a" stays
// before "b" and holds {"c":3}.
TEST(StrictJson, LastValueWinsModeKeepsTheLaterValueInTheFirstPlace) {
  const sj::ParseLimits lenient{.last_value_wins = true};
  auto r = sj::parse_strict(R"({"a":1,"b":{"x":1,"x":[2]},"a":{"c":3},"b":{"y":4}})", lenient);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(sj::write_compact(*r).value(), R"({"a":{"c":3},"b":{"y":4}})");
  auto nested = sj::parse_strict(R"([{"k":1,"k":2},{"k":{"k":0,"k":5}}])", lenient);
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(sj::write_compact(*nested).value(), R"([{"k":2},{"k":{"k":5}}])");
  // Everything else stays strict.
  EXPECT_FALSE(sj::parse_strict("\xEF\xBB\xBF{}", lenient).has_value());
  EXPECT_FALSE(sj::parse_strict(std::string(70, '[') + std::string(70, ']'), lenient).has_value());
  EXPECT_FALSE(sj::parse_strict(R"({"a":1} {})", lenient).has_value());
  // The member-only mode still refuses a repeat outside its member.
  const sj::ParseLimits member{.last_value_wins_member = "m"};
  EXPECT_TRUE(sj::parse_strict(R"({"m":{"k":1,"k":2}})", member).has_value());
  EXPECT_FALSE(sj::parse_strict(R"({"m":{},"n":{"k":1,"k":2}})", member).has_value());
}

TEST(StrictJson, LastValueWinsModeStaysLinearUnderManyRepeats) {
  // 100,000 keys, then the last of them 100,000 times more: a search from the
  // front per repeat would compare 10^10 keys.
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 100000; ++i) text += "\"k99999\":" + std::to_string(i) + ",";
  text.back() = '}';
  const auto start = std::chrono::steady_clock::now();
  auto r = sj::parse_strict(text, {.last_value_wins = true});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), 100000u);
  EXPECT_EQ(r->begin().key(), "k0");
  // The 100000 repeats leave the size unchanged and the last member holding the final repeat's
  // value, 99999.
  EXPECT_EQ(r->back(), 99999);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

using session_core::testing::thread_time;

// The best of three parses of `text`.
std::chrono::nanoseconds parse_time(const std::string& text) {
  // Taking the minimum of three runs keeps one slow run from deciding the comparison below.
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = thread_time();
    (void)sj::parse_strict(text);
    best = std::min(best, thread_time() - start);
  }
  return best;
}

TEST(StrictJson, ADamagedTextIsRefusedAboutAsFastAsItWouldBeReadAndWithAShortError) {
  // A megabyte of line feeds inside a record, then a stray control byte: the
  // error once quoted every byte since the last number, eight bytes each.
  const std::string head = "{\"schema\": \"transcript-view/1\", \"indices\": [\n  3";
  const std::string blank(1 << 20, '\n');
  const std::string whole = head + blank + "]}";
  const std::string damaged = head + blank + "\x0e]}";
  ASSERT_TRUE(sj::parse_strict(whole).has_value());
  auto refused = sj::parse_strict(damaged);
  ASSERT_FALSE(refused.has_value());
  const std::string& message = refused.error().message;
  EXPECT_LE(message.size(), 200u) << message.substr(0, 400);
  // The offset reported is one past the 0-based index of the 0x0E byte, which sits right after the
  // megabyte of line feeds.
  EXPECT_EQ(message.rfind("parse error at byte " + std::to_string(head.size() + blank.size() + 1) + ": ", 0), 0u)
      << message.substr(0, 400);
  // The stray control byte must be quoted as <U+000E> followed by the closing quote, not as a raw
  // byte.
  EXPECT_NE(message.find("<U+000E>'"), std::string::npos) << message.substr(0, 400);

  const auto reading = parse_time(whole);
  const auto refusing = parse_time(damaged);
  // Refusal may cost at most eight times a successful parse of the same text without the stray
  // byte.
  EXPECT_LT(refusing, 8 * reading) << "refused in " << refusing.count() << " ns, read in " << reading.count() << " ns";

  // White space inside strings is the string's, and still refused raw.
  auto tab = sj::parse_strict("[\"a\\\"\\t b\"]");
  ASSERT_TRUE(tab.has_value()) << tab.error().message;
  EXPECT_EQ((*tab)[0], "a\"\t b");
  EXPECT_FALSE(sj::parse_strict("[\"a\tb\"]").has_value());
  EXPECT_FALSE(sj::parse_strict("[\"a\\\"\nb\"]").has_value());
  auto spaced = sj::parse_strict("\t{\r\n\"k\"\t:\n[1,\r\n2]\n}\n");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message;
  EXPECT_EQ(sj::write_compact(*spaced).value(), R"({"k":[1,2]})");
}
