#pragma once
// The pieces of a streamed chat answer that need no connection: the decoder that turns the
// model's growing JSON answer into the newly visible answer text, and the id of a question's
// answer.

#include <string>
#include <string_view>

#include "json_stream_parser/json_stream_parser.hpp"

namespace html_router::routes {

// One per answer. The model's pieces go in as they come; what comes out is the text of the
// answer's "answer" member that the page has not seen yet (escape sequences as the parser keeps
// them: a backslash-n stays two characters).
struct AnswerStreamState {
    std::string sent_answer;
    json_stream_parser::JsonStreamParser parser;

    // The newly visible part of the answer, possibly empty. Parser errors are dropped.
    std::string push_chunk(std::string_view piece);
};

// What to store of a model text that is not a whole structured answer (broken off, or followed
// by more text): the text of its "answer" member so far, escapes read as JSON reads them, when
// the text is a JSON object; the text itself when it is prose.
std::string answer_text_of(std::string_view model_text);

// The id under which the answer to a question is stored: the same for every attempt at
// answering it, so a second answer can never be stored (the database refuses an existing id)
// and a question that has its answer is recognised. UUID-shaped (version 8), never a v4 id.
std::string answer_message_id(std::string_view question_id);

}  // namespace html_router::routes
