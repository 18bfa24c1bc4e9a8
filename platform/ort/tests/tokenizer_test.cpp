/*
 * Checks the tokenizer against a vocabulary of twenty entries and against small JSON
 * specifications written out in the tests. Most tests are tables: a text goes in, and its pieces,
 * its ids or an error message are compared with values worked out by hand. pieces() shows how a
 * text is split, encode() and encode_pair() add the special tokens and cut to the maximum length,
 * and encode_pairs() also pads rows to a common width. The word cache must never change a result,
 * so several tests encode the same text repeatedly and compare with ids looked up piece by piece.
 */
#include "platform/ort/tokenizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tiny_reranker.hpp"

namespace {

using namespace platform::ort;
using Ids = std::vector<std::int64_t>;
using Pieces = std::vector<std::string>;

// Ids of the tiny vocabulary: 0 <s>, 1 <pad>, 2 </s>, 3 <unk>, 4 ▁, 5 ▁hello, 6 ▁hel, 7 lo,
// 8 ▁world, 9 ▁wor, 10 ld, 11 s, 12 ▁cat, 13 a, 14 b, 15 !, 16 ▁a, 17 ▁b, 18 ..., 19 <mask>.
Tokenizer tiny() {
    // The file is read again on every call, so a set_max_length on one tokenizer does not reach
    // the next test.
    auto t = Tokenizer::from_file(tiny_reranker::tokenizer_file().string());
    if (!t) ADD_FAILURE() << t.error().message;
    return std::move(*t);
}

// The ids are those of the pieces alone; the test puts the special tokens around them. An unknown
// piece keeps its text in pieces and has 3 in ids.
struct PieceCase {
    const char* name;
    std::string text;
    Pieces pieces;
    Ids ids;
};

TEST(Tokenizer, texts_become_the_best_scoring_pieces) {
    // Pieces show the text after normalisation: the one character U+2171 becomes "ii", a single
    // unknown piece behind a bare marker. An added token that strips to its left keeps the space
    // it took in its piece, while its id stays 19.
    const PieceCase cases[] = {
        {"words get the word marker", "hello world", {"\u2581hello", "\u2581world"}, {5, 8}},
        // ▁hello + s scores -6.5, ▁hel + lo + s only -11.5.
        {"the highest total score wins", "hellos", {"\u2581hello", "s"}, {5, 11}},
        {"pieces without the marker follow", "worlds!", {"\u2581world", "s", "!"}, {8, 11, 15}},
        // ▁a + b scores -9, ▁ + a + b -12.
        {"a marked piece beats the bare marker", "ab", {"\u2581a", "b"}, {16, 14}},
        {"the precompiled map folds a full-width letter", "\uff48ello", {"\u2581hello"}, {5}},
        {"the precompiled map expands an ellipsis", "cat\u2026", {"\u2581cat", "..."}, {12, 18}},
        {"unknown characters next to each other are one unknown piece", "\u2171", {"\u2581", "ii"}, {4, 3}},
        {"an unknown character after a word", "hello?", {"\u2581hello", "?"}, {5, 3}},
        {"the pattern step folds a run of spaces", "a   b", {"\u2581a", "\u2581b"}, {16, 17}},
        {"an invalid byte becomes the replacement character", "\xff", {"\u2581", "\ufffd"}, {4, 3}},
        {"added tokens are matched in the raw text", "hello<mask>world",
         {"\u2581hello", "<mask>", "\u2581world"}, {5, 19, 8}},
        {"a left-stripping added token takes the space before it", "hello <mask>", {"\u2581hello", " <mask>"}, {5, 19}},
        {"the empty text has no pieces", "", {}, {}},
        {"a marker written in the text splits like a space", "a\u2581b", {"\u2581a", "\u2581b"}, {16, 17}},
        {"a space at the end is a lone marker", "a ", {"\u2581a", "\u2581"}, {16, 4}},
        {"a space at the start is the first word's marker", " a", {"\u2581a"}, {16}},
        {"a word after an added token is marked again", "<mask>cat cat", {"<mask>", "\u2581cat", "\u2581cat"}, {19, 12, 12}},
        // As the reference implementation does: the map reads grapheme clusters, and a cluster
        // that a key opens is replaced whole, its marks with it.
        {"a mark after a mapped character goes with it", "cat\u2026\u0301", {"\u2581cat", "..."}, {12, 18}},
        {"a left-stripping added token takes Unicode white space", "hello\u3000<mask>", {"\u2581hello", "\u3000<mask>"},
         {5, 19}},
    };
    // One tokenizer serves the whole table, so no case may depend on what an earlier one left
    // behind.
    auto t = tiny();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pieces = t.pieces(c.text);
        ASSERT_TRUE(pieces);
        EXPECT_EQ(*pieces, c.pieces);
        auto encoded = t.encode(c.text);
        ASSERT_TRUE(encoded);
        // encode wraps a single text in <s> and </s>: "hellos" with the ids 5 11 becomes 0 5 11 2,
        // and the empty text becomes 0 2.
        Ids expected{0};
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        expected.push_back(2);
        EXPECT_EQ(encoded->ids, expected);
    }
}

TEST(Tokenizer, a_pair_follows_the_template) {
    auto encoded = tiny().encode_pair("hello", "cat");
    ASSERT_TRUE(encoded);
    // <s> first </s> </s> second </s>: a pair carries four special tokens, a number the truncation
    // tests below rely on. The type ids are 0 for both texts, so they do not tell the two apart.
    EXPECT_EQ(encoded->ids, (Ids{0, 5, 2, 2, 12, 2}));
    EXPECT_EQ(encoded->type_ids, (Ids{0, 0, 0, 0, 0, 0}));
}

// max_length counts the special tokens too, so a pair has max_length - 4 places for its pieces.
struct TruncationCase {
    const char* name;
    std::size_t max_length;
    std::string first, second;
    Ids ids;
};

TEST(Tokenizer, pairs_are_truncated_longest_first) {
    // With a maximum of 7 there are 3 places: "hello" keeps its one piece and the four cats are
    // cut to two. With a maximum of 4 there are none, and the special tokens alone are still a
    // valid result.
    const TruncationCase cases[] = {
        {"fits as it is", 10, "hello world", "cat", {0, 5, 8, 2, 2, 12, 2}},
        // 3 + 4 pieces into 8 - 4 specials: the second loses two, then the first one.
        {"the longer loses first", 8, "hello world hello", "cat cat cat cat", {0, 5, 8, 2, 2, 12, 12, 2}},
        {"a long document is cut to the budget", 7, "hello", "cat cat cat cat", {0, 5, 2, 2, 12, 12, 2}},
        {"room for the specials only", 4, "hello", "cat", {0, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = tiny();
        t.set_max_length(c.max_length);
        auto encoded = t.encode_pair(c.first, c.second);
        ASSERT_TRUE(encoded) << encoded.error().message;
        EXPECT_EQ(encoded->ids, c.ids);
    }
}

TEST(Tokenizer, a_length_below_the_template_is_a_truncation_error) {
    auto t = tiny();
    // One less than the four special tokens of a pair, so not even empty texts would fit. This has
    // to be an error, where a maximum of 4 is not.
    t.set_max_length(3);
    auto encoded = t.encode_pair("hello", "cat");
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message,
              "Truncation error: Sequence to truncate too short to respect the provided max_length");
}

TEST(Tokenizer, a_single_text_is_truncated_inside_its_specials) {
    auto t = tiny();
    // Two of the four places go to <s> and </s>, so "hello" and "world" stay and "cat" is dropped.
    t.set_max_length(4);
    auto encoded = t.encode("hello world cat");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->ids, (Ids{0, 5, 8, 2}));
}

TEST(Tokenizer, a_batch_of_pairs_is_padded_to_its_longest) {
    std::vector<std::string> documents{"cat", "world worlds"};
    auto batch = tiny().encode_pairs("hello", documents);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->rows, 2u);
    // The second row sets the width: four special tokens, one piece of the query and three of the
    // document, 8 8 11, make 8. The first row has 6 ids and is filled up with two pads.
    EXPECT_EQ(batch->columns, 8u);
    // Rows follow one another in one flat list, so row r starts at r * columns. The padding id 1
    // goes on the right, and the mask is 0 in just those places.
    EXPECT_EQ(batch->ids, (Ids{0, 5, 2, 2, 12, 2, 1, 1, /**/ 0, 5, 2, 2, 8, 8, 11, 2}));
    EXPECT_EQ(batch->attention_mask, (Ids{1, 1, 1, 1, 1, 1, 0, 0, /**/ 1, 1, 1, 1, 1, 1, 1, 1}));
    // 2 rows of 8 columns; the padding has type 0 as well.
    EXPECT_EQ(batch->type_ids, Ids(16, 0));
}

TEST(Tokenizer, knows_ids_of_pieces_and_added_tokens) {
    auto t = tiny();
    EXPECT_EQ(t.token_to_id("<mask>"), 19);
    EXPECT_EQ(t.token_to_id("\u2581world"), 8);
    // An unknown piece gives no id at all and not the id of <unk>, so a caller can tell the two
    // apart.
    EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

// message_part need only occur somewhere in the error message.
struct RefusalCase {
    const char* name;
    std::string json;
    std::string message_part;
};

TEST(Tokenizer, files_it_cannot_follow_are_refused_with_a_reason) {
    // A valid model without the braces around it, so that a case can put one faulty member in
    // front and close the object itself. As the model is in order, the refusal must come from that
    // member.
    const std::string unigram = R"("model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.0]]})";
    // Two cases bring a model of their own. In the one with the unknown id, the vocabulary has a
    // single entry, so 0 is the only valid index and an unk_id of 5 lies outside it.
    const RefusalCase cases[] = {
        {"not JSON", "{", "invalid tokenizer.json"},
        {"another model", R"({"model": {"type": "BPE", "vocab": {}}})", "unsupported model \"BPE\""},
        {"an unknown normaliser", R"({"normalizer": {"type": "NFKC"}, )" + unigram + "}", "unsupported normalizer \"NFKC\""},
        {"a bad pattern", R"({"normalizer": {"type": "Replace", "pattern": {"Regex": "("}, "content": ""}, )" + unigram + "}",
         "invalid pattern \"(\""},
        {"an unknown pre-tokeniser", R"({"pre_tokenizer": {"type": "ByteLevel"}, )" + unigram + "}",
         "unsupported pre_tokenizer \"ByteLevel\""},
        {"an unknown post-processor", R"({"post_processor": {"type": "ByteLevel"}, )" + unigram + "}",
         "unsupported post_processor \"ByteLevel\""},
        {"an unknown id", R"({"model": {"type": "Unigram", "unk_id": 5, "vocab": [["a", -1.0]]}})",
         "unk_id is outside the vocabulary"},
        {"a broken charsmap", R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAAA"}, )" + unigram + "}",
         "precompiled_charsmap"},
        {"a single-sequence template with a second sequence",
         R"({"post_processor": {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "B"}}], "pair": [],
             "special_tokens": {}}, )" + unigram + "}",
         "the single-sequence template names the sequence \"B\""},
        {"an empty word marker", R"({"pre_tokenizer": {"type": "Metaspace", "replacement": ""}, )" + unigram + "}",
         "the Metaspace replacement is empty"},
        {"a negative padding length", R"({"padding": {"strategy": {"Fixed": -1}}, )" + unigram + "}",
         "the padding length is not a non-negative integer"},
        {"a padding no model reads", R"({"padding": {"strategy": {"Fixed": 2000000000}}, )" + unigram + "}",
         "the padding length 2000000000 is longer than 1048576 tokens"},
        {"a fractional truncation", R"({"truncation": {"max_length": 2.5}, )" + unigram + "}",
         "the truncation max_length is not a non-negative integer"},
        {"an id beyond 64 bits", R"({"added_tokens": [{"id": 44444444444444444444444, "content": "<s>"}], )" + unigram + "}",
         "the added token id is not a 64-bit integer"},
        {"a fractional padding id", R"({"padding": {"strategy": "BatchLongest", "pad_id": 1.5}, )" + unigram + "}",
         "the pad_id is not a 64-bit integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Tokenizer::from_json(c.json);
        ASSERT_FALSE(t);
        // The message must name the reason, so a case that is refused for some other fault still
        // fails the test.
        EXPECT_NE(t.error().message.find(c.message_part), std::string::npos) << t.error().message;
    }
}

TEST(Tokenizer, a_missing_file_is_an_error_naming_it) {
    auto t = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(t);
    // The whole message is compared, with the path in it as the caller gave it.
    EXPECT_EQ(t.error().message, "Failed to read the tokenizer file /nonexistent/tokenizer.json");
}

TEST(Tokenizer, the_roberta_processor_wraps_pairs_like_the_template) {
    auto t = Tokenizer::from_json(R"({
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]},
        "model": {"type": "Unigram", "unk_id": 1, "vocab": [["<s>", 0.0], ["<unk>", 0.0], ["</s>", 0.0], ["\u2581a", -1.0]]}})");
    ASSERT_TRUE(t) << t.error().message;
    auto encoded = t->encode_pair("a", "a a");
    ASSERT_TRUE(encoded);
    // The same frame as the tiny tokenizer's template: 0 first 2 2 second 2, where "a a"
    // contributes 3 twice.
    EXPECT_EQ(encoded->ids, (Ids{0, 3, 2, 2, 3, 3, 2}));
}

}  // namespace

namespace {

// scheme is both the value put into the JSON and the label of the case. The ids have no special
// tokens around them, because the specification has no post-processor; the 0 in the middle is the
// <s> written in the text.
struct SchemeCase {
    const char* scheme;
    Pieces pieces;
    Ids ids;
};

// "a<s>a": the word after the added token opens no sequence, so only "always" marks it.
TEST(Tokenizer, the_metaspace_prepend_scheme_decides_which_words_get_the_marker) {
    // The vocabulary holds the marked a as 2 and the plain a as 3, so the ids alone show which
    // words got the marker.
    const SchemeCase cases[] = {
        {"always", {"\u2581a", "<s>", "\u2581a"}, {2, 0, 2}},
        {"first", {"\u2581a", "<s>", "a"}, {2, 0, 3}},
        {"never", {"a", "<s>", "a"}, {3, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        // The std::string around the first literal is needed: two character pointers cannot be
        // added together.
        auto t = Tokenizer::from_json(std::string(R"({
            "added_tokens": [{"id": 0, "content": "<s>", "special": true}],
            "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                {"type": "WhitespaceSplit"},
                {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": ")") + c.scheme + R"("}]},
            "model": {"type": "Unigram", "unk_id": 1,
                      "vocab": [["<s>", 0.0], ["<unk>", 0.0], ["\u2581a", -1.0], ["a", -1.0]]}})");
        ASSERT_TRUE(t) << t.error().message;
        auto pieces = t->pieces("a<s>a");
        ASSERT_TRUE(pieces);
        EXPECT_EQ(*pieces, c.pieces);
        // Twice: the second time the words come from the word cache, marked or not.
        for (int round = 0; round < 2; ++round) {
            auto encoded = t->encode("a<s>a");
            ASSERT_TRUE(encoded);
            EXPECT_EQ(encoded->ids, c.ids);
        }
    }
}

}  // namespace

namespace {

// Ids of the tiny model's pieces of a text, looked up one by one, without the word cache.
Ids ids_of_pieces(const Tokenizer& t, const std::string& text) {
    // Works for the tiny vocabulary only, since 3 is its <unk>. No special tokens are added, so
    // callers drop the first and last id of an encoded text before they compare.
    Ids ids;
    const auto pieces = t.pieces(text);
    for (const auto& piece : pieces.value()) ids.push_back(t.token_to_id(piece).value_or(3));
    return ids;
}

TEST(Tokenizer, words_seen_before_and_more_words_than_the_cache_holds_give_the_same_ids) {
    auto t = tiny();
    // High enough that nothing is cut: 15625 words of six letters and 2233 recurring ones stay far
    // below a million ids, even with one id for each letter and marker.
    t.set_max_length(1'000'000);
    // Six letters of five give 15625 distinct words, more than the cache keeps at once; a few
    // words that keep coming back move from generation to generation of it.
    const std::string letters = "abslo";
    const std::string recurring[] = {"hello", "worlds!", "ababababab", "cat", "hellos"};
    std::string text;
    for (int n = 0; n < 15625; ++n) {
        // The digits of n in base 5 pick the letters, the lowest digit first: 7 has the digits 2
        // and 1 and then zeros, which gives "sbaaaa". Six digits make every n up to 15624 a
        // different word.
        int k = n;
        for (int i = 0; i < 6; ++i, k /= 5) text += letters[static_cast<std::size_t>(k % 5)];
        text += ' ';
        // Every seventh word is followed by one of the five recurring words in turn, so each of
        // them comes back after 35 generated words.
        if (n % 7 == 0) text += recurring[static_cast<std::size_t>(n / 7) % std::size(recurring)] + ' ';
    }
    // Looked up before the first encode and without the cache, so a wrong cached entry cannot be
    // in both sides of the comparison.
    const Ids expected = ids_of_pieces(t, text);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto encoded = t.encode(text);
        ASSERT_TRUE(encoded);
        // Leaves out the <s> and </s> that encode puts around the text.
        EXPECT_EQ(Ids(encoded->ids.begin() + 1, encoded->ids.end() - 1), expected);
    }
}

// A word is read from the cache with the bytes after it in the same text: words that open alike
// and differ in their length or their last letter, seen longest first and shortest first, keep
// their own ids.
TEST(Tokenizer, words_that_open_alike_keep_their_own_ids_whatever_follows_them) {
    auto t = tiny();
    t.set_max_length(1'000'000);
    const std::string long_word = "hellosworldcatab!lo";
    // Gives the first n letters, then a word of the same length that differs in its last letter
    // alone: n = 5 gives "hello hells ". A word that ends in s takes an a instead, as for n = 6
    // with "hellos helloa ", or the two would be equal.
    auto words_of = [&](std::size_t n) {
        const std::string word = long_word.substr(0, n);
        return word + ' ' + word.substr(0, n - 1) + (word.back() == 's' ? 'a' : 's') + ' ';
    };
    std::string longest_first, shortest_first;
    // n is unsigned, so the loop stops at 0 by testing n > 0 before the body; counting on below 0
    // would wrap round to a huge length.
    for (std::size_t n = long_word.size(); n > 0; --n) longest_first += words_of(n);
    for (std::size_t n = 1; n <= long_word.size(); ++n) shortest_first += words_of(n);
    // The three texts share one tokenizer, so the second meets the words of the first again in the
    // opposite order.
    for (const auto& text : {longest_first, shortest_first, longest_first + shortest_first}) {
        SCOPED_TRACE(text);
        const Ids expected = ids_of_pieces(t, text);
        for (int round = 0; round < 2; ++round) {
            auto encoded = t.encode(text);
            ASSERT_TRUE(encoded);
            EXPECT_EQ(Ids(encoded->ids.begin() + 1, encoded->ids.end() - 1), expected);
        }
    }
}

struct EquivalentPatternCase {
    const char* name;
    std::string quick, general;  // pattern values; the second is read by the pattern engine
};

// A run of one character and a literal are replaced without the pattern engine: the same as with
// it, on valid text and on text that is not UTF-8.
TEST(Tokenizer, simple_replacements_match_as_the_pattern_engine_does) {
    // The delimiter p is needed because some patterns contain a bracket followed by a quote, which
    // would end a plain raw string early.
    const EquivalentPatternCase cases[] = {
        {"two or more", R"p({"Regex": " {2,}"})p", R"p({"Regex": "(?: ){2,}"})p"},
        {"one or more", R"p({"Regex": "s+"})p", R"p({"Regex": "(?:s)+"})p"},
        {"a bounded run", R"p({"Regex": " {2,3}"})p", R"p({"Regex": "(?: ){2,3}"})p"},
        {"an optional character", R"p({"Regex": "a?"})p", R"p({"Regex": "(?:a)?"})p"},
        {"an exact count", R"p({"Regex": "l{2}"})p", R"p({"Regex": "(?:l){2}"})p"},
        {"a literal", R"p({"String": "lo"})p", R"p({"Regex": "(?:lo)"})p"},
    };
    // The broken texts hold a byte that is never valid in UTF-8, a lead byte without the rest of
    // its character, and the marker's three bytes with a space between them. The empty text
    // matters for "a?", which can match nothing at all.
    const std::string texts[] = {"hello  world   cat    b", "a  s  ss sss", "hel\xFF  lo\xE2  ab", "\xE2\x96 \x81  s",
                                 "   ", "aaa lll ll l", ""};
    // The replacement "b" is in the vocabulary, so a match at the wrong place or of the wrong
    // length changes the pieces.
    auto with = [](const std::string& pattern) {
        auto t = Tokenizer::from_json(R"({"normalizer": {"type": "Replace", "pattern": )" + pattern + R"(, "content": "b"},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581"},
            "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["a", -2.0], ["b", -2.0],
                      ["s", -2.0], ["l", -2.0], ["\u2581b", -1.5]]}})");
        if (!t) ADD_FAILURE() << t.error().message;
        return std::move(*t);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto quick = with(c.quick), general = with(c.general);
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            // Pieces are compared and not ids: letters such as h and w are all unknown and share
            // the id 0, which would hide a difference in the text.
            EXPECT_EQ(quick.pieces(text).value(), general.pieces(text).value());
        }
    }
}

}  // namespace

namespace {

// A lone Metaspace step looks words up in the word cache as the text between spaces: the same
// text marked and unmarked are two words.
TEST(Tokenizer, a_word_marked_and_unmarked_are_told_apart) {
    auto t = Tokenizer::from_json(R"({
        "added_tokens": [{"id": 0, "content": "<s>", "special": true}],
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first"},
        "model": {"type": "Unigram", "unk_id": 1, "vocab": [["<s>", 0.0], ["<unk>", 0.0], ["\u2581a", -1.0], ["a", -1.0]]}})");
    ASSERT_TRUE(t) << t.error().message;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The first a opens the text and is marked, 2. The one after <s> is not, 3, and the last
        // takes its marker from the space, 2. A cache that kept only the letter would give the
        // same id for all three.
        auto encoded = t->encode("a<s>a a");
        ASSERT_TRUE(encoded);
        EXPECT_EQ(encoded->ids, (Ids{2, 0, 3, 2}));
    }
}

}  // namespace

namespace {

// One call holds the word cache; calls at the same time on other threads go without it and must
// give the same ids.
TEST(Tokenizer, calls_at_once_on_many_threads_give_the_same_ids) {
    auto t = tiny();
    const std::vector<std::string> documents{"hello world worlds", "cat\u2026 a b hellos!", "ab  ab \uff48ello", "a<mask>b"};
    // Worked out before a thread starts, and only read by the threads after that.
    const auto expected = t.encode_pairs("hello world", documents);
    ASSERT_TRUE(expected);
    // Each thread counts in its own element, so no lock is needed. The vector has its full size
    // before the threads start and does not move under them.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < mismatches.size(); ++i) {
        // i is captured by value, because the loop changes it while the thread may still be
        // starting; the rest is shared by reference and outlives the threads.
        threads.emplace_back([&, i] {
            EncodedBatch batch;
            for (int round = 0; round < 200; ++round) {
                // A failed call counts as a mismatch at once, and the batch is then not looked at.
                if (!t.encode_pairs("hello world", documents, batch) || batch.ids != expected->ids ||
                    batch.attention_mask != expected->attention_mask)
                    ++mismatches[i];
            }
        });
    }
    // The counts may be read only after every thread has been joined, and a std::thread destroyed
    // without a join would end the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace

namespace {

// A batch kept across calls holds only the last call's pairs, whatever the calls before held.
TEST(Tokenizer, a_batch_kept_across_calls_holds_the_last_call_alone) {
    auto t = tiny();
    EncodedBatch kept;
    const std::vector<std::string> longer{"hello world cat cat cat", "a b", "worlds!"};
    const std::vector<std::string> shorter{"cat"};
    // Three rows first and then a single shorter one, so rows, columns or ids left over from the
    // first call would show.
    ASSERT_TRUE(t.encode_pairs("hello", longer, kept));
    ASSERT_TRUE(t.encode_pairs("hello", shorter, kept));
    const auto fresh = t.encode_pairs("hello", shorter);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(kept.rows, fresh->rows);
    EXPECT_EQ(kept.columns, fresh->columns);
    EXPECT_EQ(kept.ids, fresh->ids);
    EXPECT_EQ(kept.type_ids, fresh->type_ids);
    EXPECT_EQ(kept.attention_mask, fresh->attention_mask);
    // Also compared with written-out ids, as kept and fresh could be wrong in the same way.
    EXPECT_EQ(kept.ids, (Ids{0, 5, 2, 2, 12, 2}));
}

}  // namespace

#include <nlohmann/json.hpp>

namespace {

// The tiny tokenizer with its truncation changed.
Tokenizer tiny_truncating(std::size_t max_length, const char* strategy, const char* direction) {
    // The change is made to a parsed copy, and the file on disk stays as it is. The whole
    // truncation member is replaced, so nothing of the file's own setting remains, and from_json
    // reads the strategy and direction as it would from a file.
    auto spec = nlohmann::json::parse(tiny_reranker::read(tiny_reranker::tokenizer_file()));
    spec["truncation"] = {{"max_length", max_length}, {"strategy", strategy}, {"direction", direction}, {"stride", 0}};
    auto t = Tokenizer::from_json(spec.dump());
    if (!t) ADD_FAILURE() << t.error().message;
    return std::move(*t);
}

// Spaces go between the words only. One at the end would add a lone marker as a further piece and
// spoil the counts.
std::string repeated(const std::string& word, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += (i ? " " : "") + word;
    return text;
}

struct LongTextCase {
    const char* name;
    std::size_t max_length;
    const char* strategy;
    const char* direction;
    std::string query, document;
    std::optional<Ids> ids;  // none: a truncation error
};

// Texts far longer than the budget are read only as far as the truncation can keep, from the
// right; what is kept must be what cutting the whole texts keeps. "cat" is 12, "hello" 5 and
// "hellos" the two ids 5 11.
TEST(Tokenizer, long_texts_are_cut_as_if_read_whole) {
    const std::string cats = repeated("cat", 50), hellos = repeated("hello", 50);
    // A maximum of 10 leaves 6 places, so two cats leave four for the document. With 11 there are
    // 7, shared as 4 and 3. When only the second may be cut, a query of six pieces fills all 6
    // places and nothing could remain of the document, which is an error. Cutting from the left
    // keeps the document's last four pieces, 5 5 5 12.
    const LongTextCase cases[] = {
        {"a long document beside a short query", 10, "LongestFirst", "Right", "cat cat", hellos,
         Ids{0, 12, 12, 2, 2, 5, 5, 5, 5, 2}},
        {"both long split the budget, the first keeping the odd one", 11, "LongestFirst", "Right", cats, hellos,
         Ids{0, 12, 12, 12, 12, 2, 2, 5, 5, 5, 2}},
        {"a long query beside a short document", 10, "LongestFirst", "Right", cats, "hello hello",
         Ids{0, 12, 12, 12, 12, 2, 2, 5, 5, 2}},
        {"the budget ends inside a word", 9, "LongestFirst", "Right", "cat", repeated("hellos", 50),
         Ids{0, 12, 2, 2, 5, 11, 5, 11, 2}},
        {"only the second is cut", 10, "OnlySecond", "Right", "cat cat", hellos, Ids{0, 12, 12, 2, 2, 5, 5, 5, 5, 2}},
        {"only the second, too long a query", 10, "OnlySecond", "Right", repeated("cat", 6), hellos, std::nullopt},
        {"only the first is cut", 10, "OnlyFirst", "Right", cats, "hello hello", Ids{0, 12, 12, 12, 12, 2, 2, 5, 5, 2}},
        {"only the first, too long a document", 10, "OnlyFirst", "Right", "cat", hellos, std::nullopt},
        {"cut from the left, the document's end is kept", 10, "LongestFirst", "Left", "cat cat", hellos + " cat",
         Ids{0, 12, 12, 2, 2, 5, 5, 5, 12, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = tiny_truncating(c.max_length, c.strategy, c.direction);
        auto pair = t.encode_pair(c.query, c.document);
        const std::vector<std::string> documents{c.document};
        // A batch of one pair is its own longest row and gets no padding, so its ids must equal
        // those of encode_pair.
        auto batch = t.encode_pairs(c.query, documents);
        // Both ways of encoding must report the error, and there are no ids to compare after it.
        if (!c.ids) {
            EXPECT_FALSE(pair);
            EXPECT_FALSE(batch);
            continue;
        }
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->ids, *c.ids);
        ASSERT_TRUE(batch) << batch.error().message;
        EXPECT_EQ(batch->ids, *c.ids);
    }
}

// The word cache keeps a few ids in each word's own slot and more elsewhere: words of many
// pieces read from it give the same ids as split afresh.
TEST(Tokenizer, words_of_many_pieces_give_the_same_ids_from_the_cache) {
    auto t = tiny();
    // "hellosss" is four pieces, 5 11 11 11, and "ab" two, while the long runs of a and b take one
    // piece for each letter. Some words occur twice, so the cache can already answer within the
    // first round.
    const std::string text = "abababababab ab cat abababababab hellosss hellosss abababababab abababababa";
    const Ids expected = ids_of_pieces(t, text);
    // Guards the test itself: if the vocabulary came to join these letters into longer pieces, the
    // words would no longer have the many ids this test is about.
    ASSERT_GT(expected.size(), 20u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto encoded = t.encode(text);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(Ids(encoded->ids.begin() + 1, encoded->ids.end() - 1), expected);
    }
}

}  // namespace
