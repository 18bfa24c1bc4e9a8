#pragma once
// Cutting a text into chunks of a character budget at the coarsest boundary that fits: runs of
// line breaks (longer runs first), then sentences, words, grapheme clusters and single
// characters (ICU break iterators, root locale). Sizes count Unicode scalar values of the
// trimmed chunk. Chunks come in text order, never overlap, are never empty and never exceed
// `max_chars`; a chunk grows past `desired_chars` only while that keeps it at a coarser boundary.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

struct ChunkSizes {
    std::size_t desired_chars;
    std::size_t max_chars;  // raised to desired_chars when below it
};

// The text must be UTF-8; invalid bytes count as one character each and are kept.
std::vector<std::string> split_into_chunks(std::string_view text, ChunkSizes sizes);

}  // namespace platform::text
