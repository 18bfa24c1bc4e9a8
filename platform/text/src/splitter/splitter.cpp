/*
 * Splits a text by recursive descent through a list of boundary levels made for that text. At one
 * level the segment is cut into pieces, and neighbouring pieces are merged greedily into a pending
 * chunk; a piece too large by itself is split again one level finer. Work is done on byte offsets
 * into the caller's text, while sizes are code points after trimming. Chunks are copied out as
 * soon as they are complete, which keeps them in text order.
 */
#include "platform/text/splitter.hpp"

#include "platform/text/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <set>

namespace platform::text {

namespace {

// A level of boundaries, coarsest first: line-break runs of at least `run` breaks, then the ICU
// kinds, then single characters.
struct Level {
    enum class Kind { LineBreaks, Sentence, Word, Grapheme, Char };
    Kind kind;
    std::size_t run = 0;
};

// U8_NEXT moves past at least one byte even when the sequence is ill-formed, so a loop over the
// text ends.
UChar32 next_char(std::string_view text, std::size_t& at) {
    UChar32 c = 0;
    auto i = static_cast<std::int32_t>(at);
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    at = static_cast<std::size_t>(i);
    return c;
}

// Length of the line break at `at` ("\r\n", "\r" or "\n"), 0 when there is none.
std::size_t line_break_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    return text[at] == '\n' ? 1 : 0;
}

// Calls visit(end_of_run, breaks_in_run) for every run of consecutive line breaks.
template <class Visit>
void for_each_line_break_run(std::string_view text, Visit visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t run = 0;
        // "\r\n" is one break, so "\r\n\r\n" is a run of 2. A space between breaks ends the run.
        while (auto len = line_break_at(text, at)) {
            at += len;
            ++run;
        }
        if (run > 0) visit(at, run);
        else ++at;
    }
}

std::vector<Level> levels_of(std::string_view text) {
    // Distinct run lengths, longest first: "a\n\nb\nc" gives line-break levels 2 and 1 ahead of
    // the four fixed ones.
    std::set<std::size_t, std::greater<>> runs;
    for_each_line_break_run(text, [&](std::size_t, std::size_t run) { runs.insert(run); });
    std::vector<Level> levels;
    for (auto run : runs) levels.push_back({Level::Kind::LineBreaks, run});
    for (auto kind : {Level::Kind::Sentence, Level::Kind::Word, Level::Kind::Grapheme, Level::Kind::Char})
        levels.push_back({kind, 0});
    return levels;
}

std::unique_ptr<icu::BreakIterator> break_iterator(Level::Kind kind) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it;
    const auto& root = icu::Locale::getRoot();
    if (kind == Level::Kind::Sentence) it.reset(icu::BreakIterator::createSentenceInstance(root, status));
    else if (kind == Level::Kind::Word) it.reset(icu::BreakIterator::createWordInstance(root, status));
    else it.reset(icu::BreakIterator::createCharacterInstance(root, status));
    // Without an iterator piece_ends returns the segment as one piece, and split then moves on to
    // a finer level.
    if (U_FAILURE(status)) it.reset();
    return it;
}

// The end offsets of the pieces of `text` at one level; the last is text.size().
std::vector<std::size_t> piece_ends(std::string_view text, Level level) {
    std::vector<std::size_t> ends;
    if (level.kind == Level::Kind::LineBreaks) {
        for_each_line_break_run(text, [&](std::size_t end, std::size_t run) {
            // Longer runs still cut at the finer levels: "a\n\nb\nc" ends at 3 and 6 for run 2,
            // and at 3, 5 and 6 for run 1. The breaks stay with the piece before them.
            if (run >= level.run) ends.push_back(end);
        });
    } else if (level.kind == Level::Kind::Char) {
        for (std::size_t at = 0; at < text.size();) {
            next_char(text, at);
            ends.push_back(at);
        }
    } else if (auto it = break_iterator(level.kind)) {
        UErrorCode status = U_ZERO_ERROR;
        UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
        if (U_SUCCESS(status)) {
            it->setText(ut, status);
            if (U_SUCCESS(status)) {
                // Over a UTF-8 UText the boundaries are byte offsets, as split needs them. The
                // first next() already passes offset 0, so no empty piece comes first.
                for (auto end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
                    ends.push_back(static_cast<std::size_t>(end));
            }
        }
        utext_close(ut);
    }
    if (ends.empty() || ends.back() != text.size()) ends.push_back(text.size());
    return ends;
}

class Splitter {
public:
    Splitter(std::string_view text, ChunkSizes sizes)
        : text_(text), desired_(sizes.desired_chars), max_(std::max(sizes.desired_chars, sizes.max_chars)),
          levels_(levels_of(text)) {}

    std::vector<std::string> run() {
        // A text that fits the maximum stays whole, even when it is longer than the desired size.
        if (code_point_count(trim_white_space(text_)) <= max_) emit(text_);
        else split(0, text_.size(), 0);
        return std::move(chunks_);
    }

private:
    void emit(std::string_view piece) {
        auto trimmed = trim_white_space(piece);
        // Drops pieces of white space alone, and the empty pending range that split may pass.
        if (!trimmed.empty()) chunks_.emplace_back(trimmed);
    }

    // Measures what emit would write, so white space at the ends costs nothing but counts once a
    // merge puts it inside a chunk.
    std::size_t size_of(std::size_t begin, std::size_t end) const {
        return code_point_count(trim_white_space(text_.substr(begin, end - begin)));
    }

    // Cuts text_[begin, end) at levels_[level] and merges its pieces greedily; a piece that does
    // not fit alone goes one level finer.
    void split(std::size_t begin, std::size_t end, std::size_t level) {
        auto segment = text_.substr(begin, end - begin);
        std::size_t chunk_begin = begin, chunk_end = begin, piece_begin = begin;
        for (auto piece_end_in_segment : piece_ends(segment, levels_[level])) {
            auto piece_end = begin + piece_end_in_segment;
            auto piece_size = size_of(piece_begin, piece_end);
            // The pending chunk must go out before the recursion to keep text order. Afterwards
            // the pending range is empty, so the last part of a split piece is not merged with
            // what follows. The last level has single characters, which fit because the maximum is
            // at least 1.
            if (piece_size > max_ && level + 1 < levels_.size()) {
                emit(text_.substr(chunk_begin, chunk_end - chunk_begin));
                split(piece_begin, piece_end, level + 1);
                chunk_begin = chunk_end = piece_end;
            } else if (chunk_end == chunk_begin) {
                chunk_end = piece_end;
            } else if (size_of(chunk_begin, chunk_end) < desired_ && size_of(chunk_begin, piece_end) <= max_) {
                chunk_end = piece_end;
            } else {
                emit(text_.substr(chunk_begin, chunk_end - chunk_begin));
                chunk_begin = piece_begin;
                chunk_end = piece_end;
            }
            piece_begin = piece_end;
        }
        emit(text_.substr(chunk_begin, chunk_end - chunk_begin));
    }

    // A view, so the caller's text must outlive the Splitter; the chunks are copies.
    std::string_view text_;
    std::size_t desired_;
    std::size_t max_;
    std::vector<Level> levels_;
    std::vector<std::string> chunks_;
};

}  // namespace

std::vector<std::string> split_into_chunks(std::string_view text, ChunkSizes sizes) {
    // Keeps the maximum at 1 or more, as the constructor raises it to the desired size.
    if (sizes.max_chars == 0 && sizes.desired_chars == 0) sizes.desired_chars = 1;
    return Splitter(text, sizes).run();
}

}  // namespace platform::text
