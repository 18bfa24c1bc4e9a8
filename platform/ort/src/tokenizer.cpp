#include "platform/ort/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "tokenizer/normalizer.hpp"
#include "tokenizer/post_processor.hpp"
#include "tokenizer/pre_tokenizer.hpp"
#include "tokenizer/unigram.hpp"

namespace platform::ort {

namespace {

using nlohmann::json;
using namespace tokenizer;

struct AddedToken {
    std::string content;
    std::int64_t id;
    bool lstrip, rstrip;
};

struct Truncation {
    enum class Strategy { LongestFirst, OnlyFirst, OnlySecond } strategy = Strategy::LongestFirst;
    bool left = false;  // remove from the start
    std::optional<std::size_t> max_length;
};

struct Padding {
    std::optional<std::size_t> fixed;
    std::size_t multiple_of = 0;
    bool left = false;
    std::int64_t pad_id = 0;
    std::int64_t pad_type_id = 0;
};

// One stretch of input: an added token, or text between added tokens.
struct Segment {
    std::string_view text;
    std::optional<std::int64_t> added_id;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const Error kTooShort{"Truncation error: Sequence to truncate too short to respect the provided max_length"};

void cut(std::vector<std::int64_t>& ids, std::size_t keep, bool left) {
    if (ids.size() <= keep) return;
    if (left)
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
    else
        ids.resize(keep);
}

}  // namespace

struct Tokenizer::Parts {
    std::vector<AddedToken> added;  // longest first
    std::array<bool, 256> opens_added{};  // the first bytes of added tokens
    Normalizer normalizer;
    PreTokenizer pre_tokenizer;
    std::optional<Unigram> model;
    std::optional<PostProcessor> post;
    Truncation truncation;
    Padding padding;

    std::vector<Segment> segments(std::string_view text) const {
        std::vector<Segment> out;
        std::size_t last = 0;
        for (std::size_t at = 0; at < text.size();) {
            if (!opens_added[static_cast<unsigned char>(text[at])]) {
                ++at;
                continue;
            }
            const AddedToken* hit = nullptr;
            for (const auto& token : added) {
                if (text.compare(at, token.content.size(), token.content) == 0) {
                    hit = &token;
                    break;
                }
            }
            if (!hit) {
                ++at;
                continue;
            }
            std::size_t begin = at, end = at + hit->content.size();
            if (hit->lstrip)
                while (begin > last && is_space(text[begin - 1])) --begin;
            if (hit->rstrip)
                while (end < text.size() && is_space(text[end])) ++end;
            if (begin > last) out.push_back({text.substr(last, begin - last), std::nullopt});
            out.push_back({text.substr(begin, end - begin), hit->id});
            last = at = end;
        }
        if (last < text.size()) out.push_back({text.substr(last), std::nullopt});
        return out;
    }

    // Calls on_word(word) for each word of the text and on_added(id) for each added token.
    template <class OnWord, class OnAdded>
    void walk(std::string_view text, OnWord on_word, OnAdded on_added) const {
        bool first = true;
        for (const auto& segment : segments(text)) {
            if (segment.added_id) {
                on_added(segment);
            } else {
                auto normalized = normalize(normalizer, std::string(segment.text));
                pre_tokenizer.for_each_word(normalized, first, on_word);
            }
            first = false;
        }
    }

    std::vector<Piece> pieces(std::string_view text) const {
        std::vector<Piece> out;
        walk(text, [&](std::string_view word) { model->encode(word, out); },
             [&](const Segment& s) { out.push_back({std::string(s.text), *s.added_id}); });
        return out;
    }

    std::vector<std::int64_t> ids(std::string_view text) const {
        std::vector<std::int64_t> out;
        walk(text, [&](std::string_view word) { model->encode_ids(word, out); },
             [&](const Segment& s) { out.push_back(*s.added_id); });
        return out;
    }

    Result<void> truncate(std::vector<std::int64_t>& a, std::vector<std::int64_t>* b) const {
        if (!truncation.max_length) return {};
        std::size_t added_ids = post->added(b != nullptr);
        std::size_t max = *truncation.max_length;
        std::size_t total = a.size() + (b ? b->size() : 0);
        if (total + added_ids <= max) return {};
        if (max < added_ids) return std::unexpected(kTooShort);
        std::size_t budget = max - added_ids;
        std::size_t excess = total - budget;
        if (!b) {
            cut(a, budget, truncation.left);
            return {};
        }
        switch (truncation.strategy) {
            case Truncation::Strategy::LongestFirst: {
                std::size_t keep_a = a.size(), keep_b = b->size();
                // The longer one loses a token each time; on a tie, the second.
                while (keep_a + keep_b > budget) {
                    if (keep_a > keep_b)
                        --keep_a;
                    else
                        --keep_b;
                }
                cut(a, keep_a, truncation.left);
                cut(*b, keep_b, truncation.left);
                return {};
            }
            case Truncation::Strategy::OnlyFirst:
                if (a.size() <= excess) return std::unexpected(kTooShort);
                cut(a, a.size() - excess, truncation.left);
                return {};
            case Truncation::Strategy::OnlySecond:
                if (b->size() <= excess) return std::unexpected(kTooShort);
                cut(*b, b->size() - excess, truncation.left);
                return {};
        }
        return {};
    }
};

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
                if (content.empty()) continue;
                parts->added.push_back({content, token.at("id").get<std::int64_t>(), token.value("lstrip", false),
                                        token.value("rstrip", false)});
            }
            std::ranges::stable_sort(parts->added, std::greater{}, [](const AddedToken& t) { return t.content.size(); });
            for (const auto& token : parts->added) parts->opens_added[static_cast<unsigned char>(token.content[0])] = true;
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
            parts->truncation.max_length = truncation.at("max_length").get<std::size_t>();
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
            if (strategy.is_object() && strategy.contains("Fixed"))
                parts->padding.fixed = strategy.at("Fixed").get<std::size_t>();
            parts->padding.left = padding.value("direction", std::string("Right")) == "Left";
            const auto multiple = padding.value("pad_to_multiple_of", json());
            if (!multiple.is_null()) parts->padding.multiple_of = multiple.get<std::size_t>();
            parts->padding.pad_id = padding.value("pad_id", std::int64_t{0});
            parts->padding.pad_type_id = padding.value("pad_type_id", std::int64_t{0});
        }
        return Tokenizer(std::move(parts));
    } catch (const json::exception& e) {
        return std::unexpected(Error{std::string("invalid tokenizer.json: ") + e.what()});
    }
}

void Tokenizer::set_max_length(std::size_t max_length) { parts_->truncation.max_length = max_length; }

Result<std::vector<std::string>> Tokenizer::pieces(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& piece : parts_->pieces(text)) out.push_back(std::move(piece.text));
    return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text) const {
    auto ids = parts_->ids(text);
    if (auto r = parts_->truncate(ids, nullptr); !r) return std::unexpected(r.error());
    return parts_->post->apply(ids, nullptr);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
    auto a = parts_->ids(first);
    auto b = parts_->ids(second);
    if (auto r = parts_->truncate(a, &b); !r) return std::unexpected(r.error());
    return parts_->post->apply(a, &b);
}

Result<EncodedBatch> Tokenizer::encode_pairs(std::string_view query, std::span<const std::string> documents) const {
    const auto query_ids = parts_->ids(query);
    std::vector<Encoding> encodings;
    encodings.reserve(documents.size());
    std::size_t longest = 0;
    for (const auto& document : documents) {
        auto a = query_ids;
        auto b = parts_->ids(document);
        if (auto r = parts_->truncate(a, &b); !r) return std::unexpected(r.error());
        encodings.push_back(parts_->post->apply(a, &b));
        longest = std::max(longest, encodings.back().ids.size());
    }
    const auto& padding = parts_->padding;
    std::size_t columns = padding.fixed ? std::max(*padding.fixed, longest) : longest;
    if (padding.multiple_of > 1 && columns % padding.multiple_of != 0)
        columns += padding.multiple_of - columns % padding.multiple_of;

    EncodedBatch batch;
    batch.rows = encodings.size();
    batch.columns = columns;
    batch.ids.assign(batch.rows * columns, padding.pad_id);
    batch.type_ids.assign(batch.rows * columns, padding.pad_type_id);
    batch.attention_mask.assign(batch.rows * columns, 0);
    for (std::size_t row = 0; row < encodings.size(); ++row) {
        const auto& e = encodings[row];
        std::size_t at = row * columns + (padding.left ? columns - e.ids.size() : 0);
        std::ranges::copy(e.ids, batch.ids.begin() + static_cast<std::ptrdiff_t>(at));
        std::ranges::copy(e.type_ids, batch.type_ids.begin() + static_cast<std::ptrdiff_t>(at));
        std::fill_n(batch.attention_mask.begin() + static_cast<std::ptrdiff_t>(at), e.ids.size(), 1);
    }
    return batch;
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const auto& added : parts_->added)
        if (added.content == token) return added.id;
    return parts_->model->id_of(token);
}

}  // namespace platform::ort
