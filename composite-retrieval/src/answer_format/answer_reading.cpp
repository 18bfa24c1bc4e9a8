/*
 * Turns the text of a model's answer into an answer string with its list of references, and later
 * drops references that name no retrieved entity. Parsing runs with a callback that follows the
 * nesting and stops at a repeated field; the finished JSON value is then checked for shape and
 * copied out. Both the answer and each reference may come as an object with named fields or as an
 * array read by position. Failures in reading come back as error text.
 */
#include <unordered_set>

#include "composite_retrieval/answer_format.hpp"

namespace composite_retrieval::answer_format {
namespace {

using Json = nlohmann::json;

// What a container of the answer is, decided from where it stands.
enum class Role { Root, References, Reference, Other };

// One open container. Frames form a stack, so the last one is the innermost container still being
// read.
struct Frame {
    Role role;
    bool object;
    std::string key;        // the member being read (objects)
    std::size_t count = 0;  // elements begun so far (arrays)
    bool seen_first = false;   // "answer" / "reference"
    bool seen_second = false;  // "references"
};

// Thrown through the parser to abandon the parse; it is not a Json::exception, so deserialize
// catches it separately.
struct RepeatedField {
    std::string name;
};

// Tracks where the parser stands so a field given twice fails as its second key is read.
class ShapeWatch {
public:
    bool operator()(int, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        switch (event) {
        case E::object_start: enter(true); break;
        case E::array_start: enter(false); break;
        case E::object_end:
        case E::array_end: frames_.pop_back(); break;
        case E::key: on_key(parsed.get<std::string>()); break;
        case E::value: element_begins(); break;
        }
        // False would make the parser discard the element, so the callback keeps everything and
        // reports trouble only by throwing.
        return true;
    }

private:
    // The position of the element about to begin in its parent array, or none in an object.
    std::optional<std::size_t> element_begins() {
        // Members of an object are placed by their key, and a top-level value has no parent, so
        // neither is counted.
        if (frames_.empty() || frames_.back().object) return std::nullopt;
        return frames_.back().count++;
    }

    void enter(bool object) {
        Role role = Role::Other;
        if (frames_.empty()) {
            role = Role::Root;
        } else {
            // Must run before the new frame is pushed, while the parent is still last. For
            // ["text", [...]] the string takes index 0 and the inner array gets index 1, which
            // makes it the references.
            auto index = element_begins();
            const Frame& parent = frames_.back();
            if (parent.role == Role::Root)
                role = (parent.object ? parent.key == "references" : index == 1) ? Role::References : Role::Other;
            else if (parent.role == Role::References)
                role = Role::Reference;
        }
        frames_.push_back({role, object, {}, 0, false, false});
    }

    void on_key(std::string key) {
        Frame& frame = frames_.back();
        // Only fields that are read later are watched; unknown keys may repeat. The same names
        // nested deeper, inside a container of role Other, are not checked.
        if (frame.role == Role::Root) {
            if (key == "answer") mark(frame.seen_first, key);
            if (key == "references") mark(frame.seen_second, key);
        } else if (frame.role == Role::Reference && key == "reference") {
            mark(frame.seen_first, key);
        }
        frame.key = std::move(key);
    }

    static void mark(bool& seen, const std::string& key) {
        // The check has to happen during the parse, because the finished object holds one value
        // per key and no longer shows the repeat.
        if (seen) throw RepeatedField{key};
        seen = true;
    }

    std::vector<Frame> frames_;
};

std::expected<Reference, std::string> read_reference(const Json& value) {
    if (value.is_object()) {
        auto found = value.find("reference");
        // Extra members beside `reference` are ignored, whereas the array form must hold exactly
        // one element.
        if (found == value.end()) return std::unexpected("missing field `reference`");
        if (!found->is_string()) return std::unexpected("invalid type for `reference`, expected a string");
        return Reference{found->get<std::string>()};
    }
    if (value.is_array()) {
        if (value.size() != 1 || !value[0].is_string())
            return std::unexpected("expected a Reference as an array of one string");
        return Reference{value[0].get<std::string>()};
    }
    return std::unexpected("expected a Reference as an object or an array");
}

std::expected<LLMResponseFormat, std::string> read_answer(const Json& answer, const Json& references) {
    if (!answer.is_string()) return std::unexpected("invalid type for `answer`, expected a string");
    if (!references.is_array()) return std::unexpected("invalid type for `references`, expected an array");
    LLMResponseFormat out{answer.get<std::string>(), {}};
    out.references.reserve(references.size());
    for (const auto& item : references) {
        auto reference = read_reference(item);
        // One malformed reference fails the whole answer; no partial list is returned.
        if (!reference) return std::unexpected(std::move(reference.error()));
        out.references.push_back(std::move(*reference));
    }
    return out;
}

}  // namespace

std::expected<LLMResponseFormat, std::string> LLMResponseFormat::deserialize(std::string_view text) {
    Json value;
    try {
        // Exceptions are on and comments are refused, so malformed JSON, including trailing text
        // after the value, lands in the second handler.
        value = Json::parse(text, ShapeWatch{}, true, false);
    } catch (const RepeatedField& repeated) {
        return std::unexpected("duplicate field `" + repeated.name + "`");
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (value.is_object()) {
        auto answer = value.find("answer");
        if (answer == value.end()) return std::unexpected("missing field `answer`");
        auto references = value.find("references");
        if (references == value.end()) return std::unexpected("missing field `references`");
        return read_answer(*answer, *references);
    }
    if (value.is_array()) {
        if (value.size() != 2) return std::unexpected("expected an answer as an array of two elements");
        return read_answer(value[0], value[1]);
    }
    return std::unexpected("expected an answer as an object or an array");
}

void LLMResponseFormat::keep_references_to(std::span<const RetrievedEntity> context) {
    // The views borrow the ids held by `context`, which outlives this set. An empty context
    // removes every reference; those kept stay in order, repeats included.
    std::unordered_set<std::string_view> ids;
    for (const auto& entity : context) ids.insert(entity.entity.id);
    std::erase_if(references, [&](const Reference& r) { return !ids.contains(r.reference); });
}

}  // namespace composite_retrieval::answer_format
