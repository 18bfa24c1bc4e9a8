#pragma once
// Streaming multipart/form-data reading. The body is read from the wire piece by piece within the
// route's body limit; each part's head goes to the consumer, which gives a sink for the part's
// data (or none, to discard it), and the data flows into that sink as it arrives. Nothing but
// the current piece and one part head is held by the reader itself.
//
//   std::optional<std::string> note;
//   auto read = co_await read_multipart(request, [&](const PartHead& part) -> std::unique_ptr<PartSink> {
//       if (part.name == "note") return std::make_unique<TextPartSink>("note", note);
//       return nullptr;
//   });
//   if (!read) co_return std::move(read.error());   // the refusal, plain text
//
// Refusals are plain-text answers: 400 "request is malformed (Invalid `boundary` for
// `multipart/form-data` request)" without a multipart content type with a boundary (the body is
// not read); "request body is malformed (<reason>)" with 400 for broken multipart data, 413 past
// the body limit and 500 when the body cannot be read; a sink's own refusal as the sink gave it.
// On any refusal the current sink is destroyed before the reader returns.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"

namespace platform::http {

// One part's head: the parameters of its Content-Disposition and all of its headers.
struct PartHead {
    std::optional<std::string> name;          // the field name; none when the part has none
    std::optional<std::string> file_name;     // the filename parameter as sent, unchanged
    std::optional<std::string> content_type;  // the part's Content-Type as sent
    beast_http::fields headers;
};

// Receives one part's data in order. A refusal ends the reading with that answer.
class PartSink {
public:
    virtual ~PartSink() = default;
    virtual asio::awaitable<std::expected<void, Response>> write(std::string_view piece) = 0;
    // The part's data is complete.
    virtual asio::awaitable<std::expected<void, Response>> finish() = 0;
};

// Chooses the sink of a part as its head arrives; nullptr discards the part's data.
using PartSinkFor = std::function<std::unique_ptr<PartSink>(const PartHead&)>;

// The boundary of a multipart/form-data request, or the "request is malformed" refusal.
std::expected<std::string, Response> multipart_boundary(const Request& request);

// Reads the whole body part by part (see the top of this file). Takes the request's body.
asio::awaitable<std::expected<void, Response>> read_multipart(Request& request, const PartSinkFor& sink_for);

// Collects a text part in memory and stores it into `target` at the part's end, replacing an
// earlier value. Bytes that are not UTF-8 refuse with 400 "field '<name>' must be of type
// 'String': <reason>".
class TextPartSink final : public PartSink {
public:
    TextPartSink(std::string field, std::optional<std::string>& target) : field_(std::move(field)), target_(target) {}
    asio::awaitable<std::expected<void, Response>> write(std::string_view piece) override;
    asio::awaitable<std::expected<void, Response>> finish() override;

private:
    std::string field_;
    std::optional<std::string>& target_;
    std::string text_;
};

// The refusals of typed multipart readers, as plain text.
// 400 "field '<name>' is required"
Response multipart_field_required(std::string_view field);
// 413 "field '<name>' is larger than <limit> bytes"
Response multipart_field_too_large(std::string_view field, std::size_t limit);

}  // namespace platform::http
