/*
 * Checks the output masker, which passes written bytes on to a sink with every occurrence of a
 * secret value replaced by kMaskMark. masked() drives a real Masker through a list of writes and a
 * final flush and collects what reaches the sink. reference() restates the rule as plainly as
 * possible: the longest value at the leftmost position is masked, and bytes that could still begin
 * a value wait for more input or for the flush. The tests hold both to a fixed table, to every
 * split of its inputs, and to each other on random and megabyte input, with the wide scan allowed
 * and refused.
 */
#include "cli/run/masker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace corv::cli {
namespace {

// The mark as a std::string, so that expected outputs can be built by concatenation.
const std::string M(kMaskMark);

// Wraps each value as SecretBytes for the Masker's constructor; callers keep the result in a named
// local for as long as the masker is used.
std::vector<base::SecretBytes> secrets(const std::vector<std::string>& values) {
  std::vector<base::SecretBytes> v;
  for (const auto& s : values) v.emplace_back(std::string_view(s));
  return v;
}

// Feeds writes through a masker and returns everything it passed on.
std::string masked(const std::vector<std::string>& values, const std::vector<std::string>& writes,
                   std::size_t* sinkCalls = nullptr, bool wide = true) {
  // Each write must report its whole length as taken, even when bytes are held back, and flush
  // must succeed; held bytes therefore appear only at a later write or at the flush, and wide
  // switches allowWideScan so that both scan paths can be compared.
  std::string out;
  std::size_t calls = 0;
  const auto vs = secrets(values);
  Masker m(
      [&](std::string_view b) -> base::Status {
        out.append(b);
        ++calls;
        return {};
      },
      vs);
  m.allowWideScan(wide);
  for (const auto& w : writes) {
    auto n = m.write(std::string_view(w));
    EXPECT_EQ(n.value_or(0), w.size());
  }
  EXPECT_TRUE(m.flush().has_value());
  if (sinkCalls != nullptr) *sinkCalls = calls;
  return out;
}

// The masking rule spelled out as plainly as possible, to compare against.
std::string reference(std::vector<std::string> values, const std::vector<std::string>& writes) {
  // Empty values are dropped first: an empty value would match at every position and the scan
  // would never advance.
  std::erase(values, std::string());
  // Longest first makes find_if return the longest value that starts at a position; two
  // equal-length values that both match there are the same bytes, so their order does not matter.
  std::ranges::stable_sort(values, std::greater<>(), &std::string::size);
  std::string held, out;
  // At each position the longest matching value is replaced by the mark, otherwise one byte is
  // copied; before the final pass the scan stops where the rest is a strict prefix of a value, and
  // erase keeps those bytes for the next write, e.g. with {"s3cret"}, "tail s3cr" holds "s3cr"
  // until the final emit prints it unchanged.
  const auto emit = [&](bool final) {
    std::size_t i = 0;
    while (i < held.size()) {
      const std::string_view rest(held.data() + i, held.size() - i);
      // The prefix test runs before the match test: with {"abcdef", "abc"}, held "abc" waits even
      // though it already matches, because "def" may follow and the longer value would win.
      if (!final && std::ranges::any_of(values, [&](const std::string& v) {
            return rest.size() < v.size() && std::string_view(v).starts_with(rest);
          })) {
        break;
      }
      const auto hit =
          std::ranges::find_if(values, [&](const std::string& v) { return rest.starts_with(v); });
      if (hit != values.end()) {
        out += M;
        i += hit->size();
      } else {
        out += held[i++];
      }
    }
    held.erase(0, i);
  };
  for (const auto& w : writes) {
    held += w;
    emit(false);
  }
  emit(true);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> values;
  std::string input;
  std::string want;
};

// Traces: "abcdeX" with {"abcdef", "abc"} fails the long value at X, so "abc" is masked and "deX"
// copied; "abcd" with {"abc", "bcd"} masks "abc" first, leaving "d", because matches are taken
// left to right and never overlap.
std::vector<Case> cases() {
  return {
      {"no values pass everything", {}, "hello", "hello"},
      {"empty values are dropped", {"", ""}, "hello", "hello"},
      {"one value", {"s3cret"}, "pw=s3cret\n", "pw=" + M + "\n"},
      {"every occurrence", {"ab"}, "ab-ab ab", M + "-" + M + " " + M},
      {"adjacent", {"ab"}, "ababab", M + M + M},
      {"longer value wins over the one it contains", {"pass", "password"}, "password!", M + "!"},
      {"longest wins whatever the order given",
       {"password", "pass"},
       "a pass, a password",
       "a " + M + ", a " + M},
      {"overlapping values: leftmost start wins", {"abc", "bcd"}, "abcd", M + "d"},
      {"overlap resolved at the earliest position", {"bcd", "abc"}, "xbcdabc", "x" + M + M},
      {"shorter match when the longer fails", {"abcdef", "abc"}, "abcdeX", M + "deX"},
      {"partial prefix at the end is printed unchanged", {"s3cret"}, "tail s3cr", "tail s3cr"},
      {"one-byte value", {"x"}, "axbxx", "a" + M + "b" + M + M},
      {"binary bytes",
       {std::string("\0\xff\x01", 3)},
       std::string("a\0\xff\x01z\0\xff", 7),
       "a" + M + "z" + std::string("\0\xff", 2)},
      {"values of mixed lengths",
       {"k", "key-1234567890", "12345"},
       "key-1234567890 k 12345",
       M + " " + M + " " + M},
      {"mark-like text is left alone", {"zz"}, M, M},
  };
}

// The reference is checked against the same table, which is what makes it a trustworthy oracle for
// the random tests below.
TEST(Masker, TableInOneWrite) {
  for (const auto& c : cases()) {
    EXPECT_EQ(masked(c.values, {c.input}), c.want) << c.name;
    EXPECT_EQ(reference(c.values, {c.input}), c.want) << c.name << " (reference)";
  }
}

// Two cut points i <= j give three writes, some of them empty, so every way a value can straddle
// one or two write boundaries is tried; the byte-by-byte run holds partial values for longest.
TEST(Masker, SplitAtEveryOffsetAndByteByByte) {
  for (const auto& c : cases()) {
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      for (std::size_t j = i; j <= c.input.size(); ++j) {
        const std::vector<std::string> w = {c.input.substr(0, i), c.input.substr(i, j - i),
                                            c.input.substr(j)};
        EXPECT_EQ(masked(c.values, w), c.want) << c.name << " split at " << i << "," << j;
      }
    }
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(masked(c.values, bytes), c.want) << c.name << " byte by byte";
  }
}

// Random text over a small alphabet makes overlaps, near misses and values
// split across writes common; the masker must agree with the plain rule.
TEST(Masker, AgreesWithThePlainRuleOnRandomInput) {
  std::mt19937 rng(20241216);  // fixed: a failure replays
  const auto randomText = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "abc\n"[rng() % 4];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> values;
    // One to five values of one to six characters, an input of up to 79 characters, and pieces of
    // zero to eight bytes, so empty writes occur too; a zero-length piece leaves i unchanged and
    // the loop just draws again.
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < count; ++k) values.push_back(randomText(1 + rng() % 6));
    const std::string input = randomText(rng() % 80);
    std::vector<std::string> writes;
    for (std::size_t i = 0; i < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - i, rng() % 9);
      writes.push_back(input.substr(i, n));
      i += n;
    }
    ASSERT_EQ(masked(values, writes), reference(values, writes))
        << "round " << round << " input " << input;
    ASSERT_EQ(masked(values, {input}), reference(values, {input}))
        << "round " << round << " input " << input;
  }
}

// Long writes go through the vector scan of value beginnings (where the
// processor has one) and the portable scan; both must give the plain rule's
// result, with values of one to three bytes (the scan's width) and longer,
// over bytes whose nibbles collide in many ways.
TEST(Masker, BothScansAgreeWithThePlainRuleOnLongInput) {
  std::mt19937 rng(20261216);  // fixed: a failure replays
  // The explicit length 7 keeps the NUL byte in the alphabet, which a C string literal would end
  // at.
  const std::string alphabet("ab\x01\xa1\x1b\n\x00", 7);
  const auto randomText = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> values;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) {
      // One value in four is 1 to 40 bytes long and the rest are 1 to 5 bytes, so short values and
      // values longer than the scan's width appear in the same round.
      values.push_back(randomText(rng() % 4 == 0 ? 1 + rng() % 40 : 1 + rng() % 5));
    }
    const std::string input = randomText(rng() % 700);
    std::vector<std::string> writes;
    for (std::size_t i = 0; i < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - i, rng() % 300);
      writes.push_back(input.substr(i, n));
      i += n;
    }
    // Identical writes go through once with the wide scan allowed and once with it refused, and
    // both must equal the reference.
    const std::string want = reference(values, writes);
    ASSERT_EQ(masked(values, writes, nullptr, true), want) << "round " << round;
    ASSERT_EQ(masked(values, writes, nullptr, false), want) << "round " << round;
    ASSERT_EQ(masked(values, {input}, nullptr, true), reference(values, {input}))
        << "round " << round;
  }
}

TEST(Masker, LongValuesAcrossLargeWrites) {
  // A PEM-like body line and a short code among a megabyte of other text.
  const std::string line = "MC4CAQAwBQYDK2VwBCIEIGq3yH0q5T9mWbV4Zt2d8s1xQe7Rk0pLzA3uNcVf6hJ";
  std::string input;
  std::mt19937 rng(7);
  // Random decimal numbers fill over a mebibyte, with the two values inserted now and then;
  // "492031" can also occur by chance inside the digits, which the reference masks as well.
  while (input.size() < (1 << 20)) {
    input += std::to_string(rng());
    if (rng() % 97 == 0) input += line;
    if (rng() % 89 == 0) input += "492031";
  }
  const std::vector<std::string> values = {line, "492031"};
  const std::string want = reference(values, {input});
  // Guards the test itself: without at least one mark in the expected text the comparisons below
  // would prove nothing.
  ASSERT_NE(want.find(M), std::string::npos);
  // A large power-of-two chunk and two smaller odd-sized ones put the write boundaries at many
  // different offsets into the 64-character line.
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}, std::size_t{61}}) {
    std::vector<std::string> writes;
    for (std::size_t i = 0; i < input.size(); i += chunk) writes.push_back(input.substr(i, chunk));
    EXPECT_EQ(masked(values, writes), want) << chunk;
    EXPECT_EQ(masked(values, writes, nullptr, false), want) << chunk << " (portable scan)";
  }
}

TEST(Masker, OneSinkWritePerWriteAndHeldBytesWaitForMore) {
  std::size_t calls = 0;
  // Two masks in a single write still reach the sink in one call, and the flush adds no call
  // because nothing is held.
  EXPECT_EQ(masked({"secret"}, {"x secret y secret z"}, &calls), "x " + M + " y " + M + " z");
  EXPECT_EQ(calls, 1U);

  std::string out;
  const auto vs = secrets({"secret"});
  Masker m(
      [&](std::string_view b) -> base::Status {
        out.append(b);
        return {};
      },
      vs);
  // The trailing "sec" is withheld from the sink while it is still a prefix of the value.
  ASSERT_TRUE(m.write(std::string_view("ab sec")));
  EXPECT_EQ(out, "ab ");  // "sec" may still become the value
  ASSERT_TRUE(m.write(std::string_view("ret")));
  EXPECT_EQ(out, "ab " + M);
}

TEST(Masker, SinkErrorIsReturned) {
  const auto vs = secrets({"v"});
  // The sink's failure comes back as the write's error with its message unchanged, not as a count
  // of bytes.
  Masker m([](std::string_view) -> base::Status { return base::fail("broken pipe"); }, vs);
  auto n = m.write(std::string_view("abc"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "broken pipe");
}

}  // namespace
}  // namespace corv::cli
