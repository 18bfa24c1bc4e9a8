/*
 * Parses entity types, builds entity records and composes the text their embeddings are made from.
 * Parsing compares both sides in lower case and falls back to Document instead of failing, so an
 * unknown name is not reported. The embedding text has a second form, the SurrealQL expression in
 * reembedding.cpp, and the two have to stay word for word the same.
 */
#include "common/storage/types/knowledge_entity.hpp"

#include <cctype>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace common::storage::types {

std::array<std::string_view, 5> knowledge_entity_type_variants() {
    std::array<std::string_view, 5> out{};
    const auto variants = variant_names(KnowledgeEntityType{});
    // The five slots are fixed by the return type, so the enum's variants and this size have to
    // change together.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = variants[i].name;
    return out;
}

KnowledgeEntityType knowledge_entity_type_from(std::string_view text) {
    // Full lower-casing, so a spelling that lower-cases into more than one character (such as
    // a dotted capital I) stays unequal to the names.
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());
    std::string folded;
    lowered.toUTF8String(folded);
    for (const auto& variant : variant_names(KnowledgeEntityType{})) {
        std::string lower_name(variant.name);  // the names are ASCII
        for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (folded == lower_name) return variant.value;
    }
    return KnowledgeEntityType::Document;
}

KnowledgeEntity KnowledgeEntity::make(std::string source_id, std::string name, std::string description,
                                      KnowledgeEntityType entity_type,
                                      std::optional<nlohmann::json> metadata, std::vector<float> embedding,
                                      std::string user_id) {
    auto entity = new_record<KnowledgeEntity>();
    entity.source_id = std::move(source_id);
    entity.name = std::move(name);
    entity.description = std::move(description);
    entity.entity_type = entity_type;
    entity.metadata = std::move(metadata);
    entity.embedding = std::move(embedding);
    entity.user_id = std::move(user_id);
    return entity;
}

// With the name "a" and the description "b" the text begins "name: a, description: b, type: ". An
// empty part leaves its label in place.
std::string KnowledgeEntity::embedding_input(std::string_view name, std::string_view description,
                                             KnowledgeEntityType entity_type) {
    std::string out = "name: ";
    out += name;
    out += ", description: ";
    out += description;
    out += ", type: ";
    out += variant_name(entity_type);
    return out;
}

}  // namespace common::storage::types
