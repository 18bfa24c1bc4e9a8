/*
 * Separates vector index definitions from the rest of a schema text and writes such a definition
 * anew with a chosen dimension. This lets the indexes be defined outside the schema, at a size
 * other than the one written there.
 */
#include <fmt/format.h>

#include <charconv>
#include <regex>

#include "common/storage/migrations/plan.hpp"

namespace common::storage::migrations {

namespace {

// Captures name, table, field and dimension. The match runs on single lines, so a statement spread
// over several lines, or one with further options, stays in the ordinary schema text.
const std::regex& vector_index_statement() {
    static const std::regex statement(
        R"(^\s*DEFINE INDEX IF NOT EXISTS (\w+) ON (?:TABLE )?(\w+) FIELDS (\w+) HNSW DIMENSION (\d+)\s*;\s*$)",
        std::regex::optimize);
    return statement;
}

}  // namespace

SplitSchema split_vector_indexes(std::string_view schemas) {
    SplitSchema out;
    out.rest.reserve(schemas.size());
    while (!schemas.empty()) {
        auto end = schemas.find('\n');
        auto line = schemas.substr(0, end);
        schemas = end == std::string_view::npos ? std::string_view() : schemas.substr(end + 1);
        std::match_results<std::string_view::const_iterator> match;
        std::uint32_t dimension = 0;
        if (std::regex_match(line.begin(), line.end(), match, vector_index_statement())) {
            auto digits = match[4].str();
            auto [_, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), dimension);
            if (failed == std::errc()) {
                out.vector_indexes.push_back({match[1].str(), match[2].str(), match[3].str(), dimension});
                // Reached only when the dimension fits 32 bits; with 4294967296 the line falls
                // through and is kept in `rest` unchanged.
                continue;
            }
        }
        out.rest.append(line);
        if (end != std::string_view::npos) out.rest.push_back('\n');
    }
    return out;
}

std::string define_vector_index(const VectorIndex& index, std::uint32_t dimension) {
    return fmt::format("DEFINE INDEX IF NOT EXISTS {} ON TABLE {} FIELDS {} HNSW DIMENSION {};", index.name,
                       index.table, index.field, dimension);
}

}  // namespace common::storage::migrations
