/*
 * Places special tokens around one or two id sequences and gives each id a type id. The JSON
 * description becomes two ordered templates, one for a single sequence and one for a pair, whose
 * items are either fixed ids or a slot for an input sequence. Encoding then walks the template
 * chosen by whether a second sequence is given and copies each part to the output.
 */
#include "tokenizer/post_processor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tokenizer/json_read.hpp"

namespace platform::ort::tokenizer {

namespace {

using nlohmann::json;

}  // namespace

Result<PostProcessor> PostProcessor::from_json(const json& spec) {
    PostProcessor p;
    // Without a post-processor no id is added: a pair is the two sequences end to end, the first
    // with type 0 and the second with type 1.
    if (spec.is_null()) {
        p.single_ = {Item{true, 0, {}, 0}};
        p.pair_ = {Item{true, 0, {}, 0}, Item{true, 1, {}, 0}};
        return p;
    }
    const auto type = spec.at("type").get<std::string>();
    if (type == "TemplateProcessing") {
        const auto& specials = spec.at("special_tokens");
        // An item without a type_id gets type 0.
        auto type_of = [](const json& item) -> Result<std::int64_t> {
            return item.contains("type_id") ? read_integer(item.at("type_id"), "template type_id") : std::int64_t{0};
        };
        auto read = [&](const json& items, std::vector<Item>& out) -> Result<void> {
            for (const auto& item : items) {
                if (item.contains("Sequence")) {
                    const auto& s = item.at("Sequence");
                    auto id = s.at("id").get<std::string>();
                    if (id != "A" && id != "B") return std::unexpected(Error{"unknown template sequence \"" + id + "\""});
                    auto type_id = type_of(s);
                    if (!type_id) return std::unexpected(type_id.error());
                    out.push_back({true, id == "A" ? 0 : 1, {}, *type_id});
                } else {
                    const auto& s = item.at("SpecialToken");
                    auto id = s.at("id").get<std::string>();
                    // Checked first because at() below would throw on an unknown name. The name is
                    // resolved to its ids here, so encoding needs no lookup; one special token may
                    // stand for several ids.
                    if (!specials.contains(id))
                        return std::unexpected(Error{"the template names the unknown special token \"" + id + "\""});
                    std::vector<std::int64_t> ids;
                    for (const auto& value : specials.at(id).at("ids")) {
                        auto special = read_integer(value, "special token id");
                        if (!special) return std::unexpected(special.error());
                        ids.push_back(*special);
                    }
                    auto type_id = type_of(s);
                    if (!type_id) return std::unexpected(type_id.error());
                    out.push_back({false, 0, std::move(ids), *type_id});
                }
            }
            return {};
        };
        if (auto r = read(spec.at("single"), p.single_); !r) return std::unexpected(r.error());
        // One sequence has no second one to place.
        for (const auto& item : p.single_)
            if (item.sequence && item.which == 1)
                return std::unexpected(Error{"the single-sequence template names the sequence \"B\""});
        if (auto r = read(spec.at("pair"), p.pair_); !r) return std::unexpected(r.error());
        return p;
    }
    if (type == "RobertaProcessing" || type == "BertProcessing") {
        // Element 1 of the cls and sep arrays is the id; element 0 is not read.
        auto cls_read = read_integer(spec.at("cls").at(1), "cls id");
        if (!cls_read) return std::unexpected(cls_read.error());
        auto sep_read = read_integer(spec.at("sep").at(1), "sep id");
        if (!sep_read) return std::unexpected(sep_read.error());
        const std::int64_t cls = *cls_read, sep = *sep_read;
        // With cls 1, sep 2 and the sequences {7, 8} and {9}, BertProcessing gives 1 7 8 2 9 2
        // with types 0 0 0 0 1 1, and RobertaProcessing gives 1 7 8 2 2 9 2 with every type 0.
        std::int64_t second_type = type == "BertProcessing" ? 1 : 0;
        p.single_ = {{false, 0, {cls}, 0}, {true, 0, {}, 0}, {false, 0, {sep}, 0}};
        p.pair_ = {{false, 0, {cls}, 0}, {true, 0, {}, 0}, {false, 0, {sep}, 0}};
        if (type == "RobertaProcessing") p.pair_.push_back({false, 0, {sep}, 0});
        p.pair_.push_back({true, 1, {}, second_type});
        p.pair_.push_back({false, 0, {sep}, second_type});
        return p;
    }
    return std::unexpected(Error{"unsupported post_processor \"" + type + "\""});
}

std::size_t PostProcessor::added(bool pair) const {
    std::size_t n = 0;
    // Sequence slots hold no ids and so count as 0: a BertProcessing pair adds 3, a
    // RobertaProcessing pair 4.
    for (const auto& item : pair ? pair_ : single_) n += item.ids.size();
    return n;
}

// A null second picks the single template; a second that is present but empty still picks the pair
// template with its separators.
Encoding PostProcessor::apply(std::span<const std::int64_t> first, const std::span<const std::int64_t>* second) const {
    const std::size_t length = added(second != nullptr) + first.size() + (second ? second->size() : 0);
    Encoding e;
    e.ids.resize(length);
    e.type_ids.resize(length);
    write(first, second, e.ids.data(), e.type_ids.data());
    return e;
}

// Checks no bounds: ids and type_ids must each have room for every part of the chosen template.
void PostProcessor::write(std::span<const std::int64_t> first, const std::span<const std::int64_t>* second,
                          std::int64_t* ids, std::int64_t* type_ids) const {
    for (const auto& item : second ? pair_ : single_) {
        std::span<const std::int64_t> part = item.ids;
        // Reading second is sound because from_json refuses a single template that names "B", so
        // which is 1 only in pair_, used when second is not null.
        if (item.sequence) part = item.which == 0 ? first : *second;
        if (part.size() == 1) {  // a special token: no call to copy it
            *ids++ = part[0];
            *type_ids++ = item.type_id;
            continue;
        }
        // Both calls return the position after what they wrote, which keeps the two outputs in
        // step; an empty part moves neither.
        ids = std::copy(part.begin(), part.end(), ids);
        type_ids = std::fill_n(type_ids, part.size(), item.type_id);
    }
}

}  // namespace platform::ort::tokenizer
