/*
 * Turns text into the id sequences a model reads, following a tokenizer.json that from_json checks
 * and turns into Parts. A text is split around its added tokens; the stretches between them are
 * normalised, cut into words and encoded by the unigram model. The resulting ids are counted, cut
 * to the truncation's budget and framed by the post-processor, and encode_pairs also pads the rows
 * to one width. Calls on several threads can share Parts, with scratch buffers kept per thread and
 * the word cache lent to one call at a time.
 */
#include "platform/ort/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "tokenizer/id_writer.hpp"
#include "tokenizer/json_read.hpp"
#include "tokenizer/normalizer.hpp"
#include "tokenizer/post_processor.hpp"
#include "tokenizer/pre_tokenizer.hpp"
#include "tokenizer/unigram.hpp"
#include "tokenizer/utf8.hpp"

namespace platform::ort {

namespace {

using nlohmann::json;
using namespace tokenizer;

// Matched byte for byte in the raw text, before normalisation. lstrip and rstrip make it swallow
// the white space on that side.
struct AddedToken {
    std::string content;
    std::int64_t id;
    bool lstrip, rstrip;
};

struct Truncation {
    enum class Strategy { LongestFirst, OnlyFirst, OnlySecond } strategy = Strategy::LongestFirst;
    bool left = false;  // remove from the start
    // Counts the ids the post-processor adds as well. Empty means nothing is cut.
    std::optional<std::size_t> max_length;
};

struct Padding {
    // A least width, not a limit: encode_pairs widens it when a row is longer.
    std::optional<std::size_t> fixed;
    std::size_t multiple_of = 0;
    bool left = false;
    std::int64_t pad_id = 0;
    std::int64_t pad_type_id = 0;
};

// One stretch of input: an added token, or text between added tokens.
struct Segment {
    // A view into the caller's text, before normalisation; an empty added_id marks plain text.
    std::string_view text;
    std::optional<std::int64_t> added_id;
};

const Error kTooShort{"Truncation error: Sequence to truncate too short to respect the provided max_length"};

// Four at a time in wide stores (the build does not vectorise this loop itself): a batch is
// mostly filled, not copied.
void fill(std::int64_t* p, std::size_t n, std::int64_t value) {
    using Four = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t))));
    const Four four = {value, value, value, value};
    std::size_t i = 0;
    // memcpy because p need not be aligned for a vector store. For n = 10 it covers 0 to 7 in two
    // steps, and the loop below sets 8 and 9.
    for (; i + 4 <= n; i += 4) std::memcpy(p + i, &four, sizeof four);
    for (; i < n; ++i) p[i] = value;
}

}  // namespace

struct Tokenizer::Parts {
    // The order decides between overlapping tokens, since for_each_segment takes the first match:
    // "<ab>" has to come before "<a".
    std::vector<AddedToken> added;  // longest first
    std::array<bool, 256> opens_added{};  // the first bytes of added tokens
    std::optional<char> sole_opening;      // their first byte when they all share it
    Normalizer normalizer;
    PreTokenizer pre_tokenizer;
    // Optional only until from_json has filled them; the methods use model and post without a
    // test.
    std::optional<Unigram> model;
    std::optional<PostProcessor> post;
    Truncation truncation;
    Padding padding;
    mutable std::mutex cache_mutex;
    mutable WordCache word_cache;

    // Calls on_segment for each stretch of the text, an added token or the text between them,
    // until it returns false.
    template <class OnSegment>
    void for_each_segment(std::string_view text, OnSegment on_segment) const {
        // The text from last to at has been scanned but not reported yet.
        std::size_t last = 0;
        for (std::size_t at = 0; at < text.size();) {
            if (!opens_added[static_cast<unsigned char>(text[at])]) {
                // The usual added tokens all open with "<": jump to the next one.
                if (!sole_opening) {
                    ++at;
                    continue;
                }
                at = text.find(*sole_opening, at);
                if (at == std::string_view::npos) break;
            }
            const AddedToken* hit = nullptr;
            for (const auto& token : added) {
                // compare clamps at the end of the text, so a token longer than what is left is
                // simply unequal.
                if (text.compare(at, token.content.size(), token.content) == 0) {
                    hit = &token;
                    break;
                }
            }
            if (!hit) {
                ++at;
                continue;
            }
            // In "a <m> b" the token is found at 2 to 5. lstrip moves begin to 1 and rstrip moves
            // end to 6, leaving "a" and "b" as text. The backward search stops at last, so it
            // cannot take white space from the token before.
            std::size_t begin = at, end = at + hit->content.size();
            // Stripping takes Unicode white space, not only ASCII's.
            if (hit->lstrip)
                while (std::size_t n = tokenizer::utf8::white_space_at_end(text.substr(last, begin - last))) begin -= n;
            if (hit->rstrip)
                while (std::size_t n = tokenizer::utf8::white_space_at_start(text.substr(end))) end += n;
            if (begin > last && !on_segment(Segment{text.substr(last, begin - last), std::nullopt})) return;
            if (!on_segment(Segment{text.substr(begin, end - begin), hit->id})) return;
            last = at = end;
        }
        if (last < text.size()) on_segment(Segment{text.substr(last), std::nullopt});
    }

    // Calls on_word(mark, rest, readable_end) for each word of the text (the two side by side; see
    // PreTokenizer::for_each_word) and on_added(segment) for each added token, until one of them
    // returns false.
    template <class OnWord, class OnAdded>
    void walk(std::string_view text, OnWord on_word, OnAdded on_added) const {
        // The normaliser's buffers, kept by each thread so that a text costs no allocation.
        thread_local std::string normalized, spare;
        bool first = true;
        for_each_segment(text, [&](const Segment& segment) {
            // Taken before the added-token test, so a leading added token uses up the flag and the
            // text after it does not count as first.
            const bool was_first = std::exchange(first, false);
            if (segment.added_id) return on_added(segment);
            return pre_tokenizer.for_each_word(normalize(normalizer, segment.text, normalized, spare), was_first, on_word);
        });
    }

    std::vector<Piece> pieces(std::string_view text) const {
        std::vector<Piece> out;
        walk(text,
             [&](std::string_view mark, std::string_view rest, const char*) {
                 model->encode(std::string(mark).append(rest), out);
                 return true;
             },
             [&](const Segment& s) {
                 out.push_back({std::string(s.text), *s.added_id});
                 return true;
             });
        return out;
    }

    // Appends the ids of the text to `out`, through the word cache when the call holds it; once
    // more than `limit` are written, the rest of the text is left unread.
    void ids(std::string_view text, IdBuffer& into, WordCache* cache, std::size_t limit) const {
        IdWriter out(into);
        // Ids already in the buffer count too: with 100 present and a limit of 10, reading stops
        // once it holds at least 111. The extra one shows kept that the text was too long. The
        // comparison keeps the sum from wrapping when the limit is SIZE_MAX.
        const std::size_t stop_at = limit < SIZE_MAX - out.size() ? out.size() + limit + 1 : SIZE_MAX;
        // Inlined: it runs once a word.
        walk(text,
             [&](std::string_view mark, std::string_view rest, const char* readable_end) __attribute__((always_inline)) {
                 model->encode_ids(mark, rest, out, cache, readable_end);
                 return out.size() < stop_at;
             },
             [&](const Segment& s) {
                 out.push(*s.added_id);
                 return out.size() < stop_at;
             });
    }

    IdBuffer ids(std::string_view text, WordCache* cache, std::size_t limit) const {
        IdBuffer out;
        ids(text, out, cache, limit);
        return out;
    }

    // How many ids of a sequence are worth reading. Cut from the right, a sequence of more ids
    // than the truncation's budget keeps the same ids as a longer one, whatever the strategy and
    // the other sequence (the longest-first cut reaches the same split from either), so a long
    // document is read only that far. Cut from the left, its end decides: all of it.
    std::size_t id_limit(bool pair) const {
        const std::size_t specials = post->added(pair);
        // A max_length below the added ids is not handled here: the subtraction would wrap, and
        // kept reports the error.
        if (!truncation.max_length || truncation.left || *truncation.max_length < specials) return SIZE_MAX;
        // With a max_length of 512 and 4 added ids, 508 remain.
        return *truncation.max_length - specials;
    }

    // The word cache for one call: calls at once on other threads go without it rather than wait.
    struct CacheLease {
        std::unique_lock<std::mutex> lock;
        WordCache* cache;
    };
    CacheLease lease_cache() const {
        // The mutex stays locked for as long as the lease lives. Ownership is read before the lock
        // is moved, since a moved-from lock owns nothing.
        std::unique_lock lock(cache_mutex, std::try_to_lock);
        WordCache* cache = lock.owns_lock() ? &word_cache : nullptr;
        return {std::move(lock), cache};
    }

    // How many ids of the first sequence, and of the second when there is one, the truncation keeps.
    Result<std::pair<std::size_t, std::size_t>> kept(std::size_t a, const std::size_t* b) const {
        const std::size_t b_size = b ? *b : 0;
        if (!truncation.max_length) return std::pair{a, b_size};
        std::size_t added_ids = post->added(b != nullptr);
        std::size_t max = *truncation.max_length;
        std::size_t total = a + b_size;
        if (total + added_ids <= max) return std::pair{a, b_size};
        // Has to come before the subtraction below, which is unsigned. After it, total is greater
        // than budget, so excess is at least 1.
        if (max < added_ids) return std::unexpected(kTooShort);
        std::size_t budget = max - added_ids;
        std::size_t excess = total - budget;
        if (!b) return std::pair{std::min(a, budget), std::size_t{0}};
        switch (truncation.strategy) {
            case Truncation::Strategy::LongestFirst: {
                // For 5 and 8 ids with a budget of 9, the second falls to 5, then loses the tie,
                // which gives 5 and 4.
                std::size_t keep_a = a, keep_b = b_size;
                // The longer one loses a token each time; on a tie, the second.
                while (keep_a + keep_b > budget) {
                    if (keep_a > keep_b)
                        --keep_a;
                    else
                        --keep_b;
                }
                return std::pair{keep_a, keep_b};
            }
            case Truncation::Strategy::OnlyFirst:
                // At least one id must remain, so an excess equal to the length is refused too.
                // With 10 and 5 ids and a budget of 12, the excess is 3, and 7 and 5 are kept.
                if (a <= excess) return std::unexpected(kTooShort);
                return std::pair{a - excess, b_size};
            case Truncation::Strategy::OnlySecond:
                if (b_size <= excess) return std::unexpected(kTooShort);
                return std::pair{a, b_size - excess};
        }
        return std::pair{a, b_size};
    }

    // The ids of a sequence its truncation keeps.
    std::span<const std::int64_t> keep(std::span<const std::int64_t> ids, std::size_t count) const {
        if (ids.size() <= count) return ids;
        return truncation.left ? ids.last(count) : ids.first(count);
    }
};

// These are defined here because unique_ptr needs the complete Parts to delete it.
Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error{"Failed to read the tokenizer file " + path});
    std::stringstream text;
    text << in.rdbuf();
    auto read = from_json(text.str());
    if (!read) return std::unexpected(Error{"Invalid tokenizer file " + path + ": " + read.error().message});
    return read;
}

// A missing or mistyped field makes the JSON library throw, and the handler at the end turns that
// into an Error; the readers' own failures are returned directly.
Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
    try {
        auto spec = json::parse(text);
        auto parts = std::make_unique<Parts>();

        const auto& model = spec.at("model");
        if (model.value("type", std::string()) != "Unigram")
            return std::unexpected(Error{"unsupported model \"" + model.value("type", std::string()) + "\""});
        auto unigram = Unigram::from_json(model);
        if (!unigram) return std::unexpected(unigram.error());
        parts->model = std::move(*unigram);

        if (spec.contains("added_tokens")) {
            for (const auto& token : spec.at("added_tokens")) {
                auto content = token.at("content").get<std::string>();
                // Empty content would match everywhere without moving for_each_segment forward.
                if (content.empty()) continue;
                auto id = read_integer(token.at("id"), "added token id");
                if (!id) return std::unexpected(id.error());
                parts->added.push_back({content, *id, token.value("lstrip", false), token.value("rstrip", false)});
            }
            // Stable, so tokens of equal length keep the order of the file.
            std::ranges::stable_sort(parts->added, std::greater{}, [](const AddedToken& t) { return t.content.size(); });
            for (const auto& token : parts->added) parts->opens_added[static_cast<unsigned char>(token.content[0])] = true;
            // The test for empty comes first, as all_of is true of an empty list and the
            // assignment would then call front() on it.
            if (!parts->added.empty() && std::ranges::all_of(parts->added, [&](const AddedToken& t) {
                    return t.content[0] == parts->added.front().content[0];
                }))
                parts->sole_opening = parts->added.front().content[0];
        }

        auto normalizer = read_normalizer(spec.value("normalizer", json()));
        if (!normalizer) return std::unexpected(normalizer.error());
        parts->normalizer = std::move(*normalizer);
        auto pre = read_pre_tokenizer(spec.value("pre_tokenizer", json()));
        if (!pre) return std::unexpected(pre.error());
        parts->pre_tokenizer = std::move(*pre);
        auto post = PostProcessor::from_json(spec.value("post_processor", json()));
        if (!post) return std::unexpected(post.error());
        parts->post = std::move(*post);

        const auto truncation = spec.value("truncation", json());
        if (!truncation.is_null()) {
            auto max_length = read_length(truncation.at("max_length"), "truncation max_length");
            if (!max_length) return std::unexpected(max_length.error());
            parts->truncation.max_length = *max_length;
            auto strategy = truncation.value("strategy", std::string("LongestFirst"));
            if (strategy == "OnlyFirst")
                parts->truncation.strategy = Truncation::Strategy::OnlyFirst;
            else if (strategy == "OnlySecond")
                parts->truncation.strategy = Truncation::Strategy::OnlySecond;
            else if (strategy != "LongestFirst")
                return std::unexpected(Error{"unsupported truncation strategy \"" + strategy + "\""});
            parts->truncation.left = truncation.value("direction", std::string("Right")) == "Left";
        }

        const auto padding = spec.value("padding", json());
        if (padding.is_null()) {
            // A file without padding still pads a batch, with its padding piece when it has one.
            parts->padding.pad_id = parts->model->id_of("<pad>").value_or(0);
        } else {
            const auto& strategy = padding.at("strategy");
            // Any other strategy leaves fixed empty, and a batch is then as wide as its longest
            // row, before rounding.
            if (strategy.is_object() && strategy.contains("Fixed")) {
                auto fixed = read_length(strategy.at("Fixed"), "padding length");
                if (!fixed) return std::unexpected(fixed.error());
                parts->padding.fixed = *fixed;
            }
            parts->padding.left = padding.value("direction", std::string("Right")) == "Left";
            const auto multiple = padding.value("pad_to_multiple_of", json());
            if (!multiple.is_null()) {
                auto length = read_length(multiple, "pad_to_multiple_of");
                if (!length) return std::unexpected(length.error());
                parts->padding.multiple_of = *length;
            }
            for (auto [name, into] : {std::pair{"pad_id", &parts->padding.pad_id},
                                      std::pair{"pad_type_id", &parts->padding.pad_type_id}}) {
                if (!padding.contains(name)) continue;
                auto value = read_integer(padding.at(name), name);
                if (!value) return std::unexpected(value.error());
                *into = *value;
            }
        }
        return Tokenizer(std::move(parts));
    } catch (const json::exception& e) {
        return std::unexpected(Error{std::string("invalid tokenizer.json: ") + e.what()});
    }
}

// Replaces the file's limit and leaves strategy and direction as they are. No lock is taken, so it
// must not run while another thread is encoding.
void Tokenizer::set_max_length(std::size_t max_length) { parts_->truncation.max_length = max_length; }

// Room for the added ids and one id from each text. With one less, the longest-first cut can leave
// the second text empty.
std::size_t Tokenizer::smallest_pair_length() const { return parts_->post->added(true) + 2; }

// Shows the whole text's pieces: no truncation, no ids from the post-processor and no word cache.
Result<std::vector<std::string>> Tokenizer::pieces(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& piece : parts_->pieces(text)) out.push_back(std::move(piece.text));
    return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text) const {
    const auto lease = parts_->lease_cache();
    // May stop soon after the limit; kept then sees too many ids and cuts them to the budget.
    const auto ids = parts_->ids(text, lease.cache, parts_->id_limit(false));
    auto kept = parts_->kept(ids.size(), nullptr);
    if (!kept) return std::unexpected(kept.error());
    return parts_->post->apply(parts_->keep(ids, kept->first), nullptr);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
    const auto lease = parts_->lease_cache();
    // How the two will share the budget is unknown until both are counted, so each is read up to
    // the whole of it.
    const std::size_t limit = parts_->id_limit(true);
    const auto a = parts_->ids(first, lease.cache, limit);
    const auto b = parts_->ids(second, lease.cache, limit);
    const std::size_t b_size = b.size();
    auto kept = parts_->kept(a.size(), &b_size);
    if (!kept) return std::unexpected(kept.error());
    const auto kept_b = parts_->keep(b, kept->second);
    return parts_->post->apply(parts_->keep(a, kept->first), &kept_b);
}

Result<EncodedBatch> Tokenizer::encode_pairs(std::string_view query, std::span<const std::string> documents) const {
    EncodedBatch batch;
    if (auto r = encode_pairs(query, documents, batch); !r) return std::unexpected(r.error());
    return batch;
}

// Encodes in a first pass to learn the width, then writes the rows in a second. A truncation error
// returns before batch is touched, and its vectors are resized, so a caller can reuse one.
Result<void> Tokenizer::encode_pairs(std::string_view query, std::span<const std::string> documents,
                                     EncodedBatch& batch) const {
    // Every document's ids side by side, with where each ends; kept by each thread across calls.
    struct Scratch {
        IdBuffer query, ids;
        std::vector<std::size_t> ends;
        std::vector<std::pair<std::size_t, std::size_t>> kept;
    };
    thread_local Scratch s;
    s.query.clear();
    s.ids.clear();
    s.ends.clear();
    s.kept.clear();
    const auto lease = parts_->lease_cache();
    const std::size_t limit = parts_->id_limit(true);
    parts_->ids(query, s.query, lease.cache, limit);
    const std::size_t specials = parts_->post->added(true);
    std::size_t longest = 0;
    for (const auto& document : documents) {
        const std::size_t start = s.ids.size();
        parts_->ids(document, s.ids, lease.cache, limit);
        // Documents of 3, 5 and 2 ids give ends 3, 8 and 10, so row 1 starts at 3 and has 5.
        s.ends.push_back(s.ids.size());
        const std::size_t size = s.ids.size() - start;
        // The query's share can differ from row to row, because it depends on the length of the
        // document.
        auto kept = parts_->kept(s.query.size(), &size);
        if (!kept) return std::unexpected(kept.error());
        s.kept.push_back(*kept);
        longest = std::max(longest, specials + kept->first + kept->second);
    }
    const auto& padding = parts_->padding;
    // A fixed width of 128 with a longest row of 140 gives 140; a multiple of 8 then raises it to
    // 144.
    std::size_t columns = padding.fixed ? std::max(*padding.fixed, longest) : longest;
    if (padding.multiple_of > 1 && columns % padding.multiple_of != 0)
        columns += padding.multiple_of - columns % padding.multiple_of;

    batch.rows = documents.size();
    batch.columns = columns;
    // Each position is written once: the row's ids, then its padding.
    batch.ids.resize(batch.rows * columns);
    batch.type_ids.resize(batch.rows * columns);
    batch.attention_mask.resize(batch.rows * columns);
    const std::span<const std::int64_t> all_ids = s.ids;
    for (std::size_t row = 0; row < batch.rows; ++row) {
        const std::size_t start = row == 0 ? 0 : s.ends[row - 1];
        const auto [keep_a, keep_b] = s.kept[row];
        const auto first = parts_->keep(s.query, keep_a);
        const auto second = parts_->keep(all_ids.subspan(start, s.ends[row] - start), keep_b);
        const std::size_t length = specials + first.size() + second.size();
        const std::size_t begin = row * columns;
        // For row 2, 10 columns and a length of 7, padding on the left puts ids at 23 and pads at
        // 20; on the right, ids at 20 and pads at 27.
        const std::size_t at = begin + (padding.left ? columns - length : 0);
        const std::size_t pad_at = padding.left ? begin : at + length;
        const std::size_t pads = columns - length;
        // Writes the added ids too, so it fills the length positions counted above.
        parts_->post->write(first, &second, batch.ids.data() + at, batch.type_ids.data() + at);
        fill(batch.attention_mask.data() + at, length, 1);
        fill(batch.ids.data() + pad_at, pads, padding.pad_id);
        fill(batch.type_ids.data() + pad_at, pads, padding.pad_type_id);
        fill(batch.attention_mask.data() + pad_at, pads, 0);
    }
    return {};
}

// Added tokens are asked first and so win over a model piece with the same text.
std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const auto& added : parts_->added)
        if (added.content == token) return added.id;
    return parts_->model->id_of(token);
}

}  // namespace platform::ort
