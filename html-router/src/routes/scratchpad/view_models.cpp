/*
 * Converts scratchpad records into display values and renders the two views the handlers share.
 * For the main section, the records are loaded into page data, turned into list items with
 * formatted times, and then into template maps. The editor takes a single record and adds the
 * user's conversations. Both views return the first load error instead of a partial page.
 */
#include "routes/scratchpad/view_models.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "html_router/middlewares/response_middleware.hpp"

namespace html_router::routes {

namespace types = common::storage::types;
using platform::jinja::Map;
using types::Timestamp;
using types::User;

// Rounds down to the minute, so 14:05:59 is shown as 14:05.
std::string scratchpad_list_time(Timestamp time) {
    return date::format("%Y-%m-%d %H:%M", std::chrono::floor<std::chrono::minutes>(time));
}

std::string scratchpad_detail_time(Timestamp time) {
    // The floor to seconds matters for the output: with a finer time, %S would print the fraction
    // as well.
    return date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(time));
}

// Writes the shortest of no, three, six or nine fraction digits that loses nothing. A remainder of
// 5,000,000 gives ".005", 1,500,000 gives ".001500" and 1,500 gives ".000001500".
std::string scratchpad_iso_time(Timestamp time) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // Never negative, even for times before 1970, because the floor rounds towards the past. The
    // count is treated as nanoseconds.
    auto nanos = (time - seconds).count();
    std::string out = date::format("%Y-%m-%dT%H:%M:%S", seconds);
    if (nanos % 1'000'000 == 0 && nanos) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0 && nanos) out += fmt::format(".{:06}", nanos / 1'000);
    else if (nanos) out += fmt::format(".{:09}", nanos);
    return out + "+00:00";
}

ScratchpadListItem ScratchpadListItem::from(const Scratchpad& pad) {
    return {pad.id, pad.title, pad.content, scratchpad_list_time(pad.last_saved_at)};
}

TemplateValue ScratchpadListItem::to_template() const {
    return Map{{"id", id}, {"title", title}, {"content", content}, {"last_saved_at", last_saved_at}};
}

ArchivedScratchpadItem ArchivedScratchpadItem::from(const Scratchpad& pad) {
    // An archive time that is absent is shown as "Unknown", whereas an absent ingestion time stays
    // empty.
    ArchivedScratchpadItem item{pad.id, pad.title, pad.archived_at ? scratchpad_list_time(*pad.archived_at) : "Unknown",
                                std::nullopt};
    if (pad.ingested_at) item.ingested_at = scratchpad_list_time(*pad.ingested_at);
    return item;
}

TemplateValue ArchivedScratchpadItem::to_template() const {
    Map map{{"id", id}, {"title", title}, {"archived_at", archived_at}};
    // The key is left out entirely for a scratchpad that was not ingested, rather than being set
    // to an empty text.
    if (ingested_at) map.insert("ingested_at", *ingested_at);
    return map;
}

// Times carry seconds here, unlike the minutes in the lists.
ScratchpadDetail ScratchpadDetail::from(const Scratchpad& pad) {
    return {pad.id,
            pad.title,
            pad.content,
            scratchpad_detail_time(pad.created_at),
            scratchpad_detail_time(pad.updated_at),
            scratchpad_detail_time(pad.last_saved_at),
            pad.is_dirty};
}

TemplateValue ScratchpadDetail::to_template() const {
    return Map{{"id", id},
               {"title", title},
               {"content", content},
               {"created_at", created_at},
               {"updated_at", updated_at},
               {"last_saved_at", last_saved_at},
               {"is_dirty", is_dirty}};
}

std::vector<ScratchpadListItem> collect_scratchpad_list_items(const std::vector<Scratchpad>& pads) {
    std::vector<ScratchpadListItem> items;
    items.reserve(pads.size());
    for (const auto& pad : pads) items.push_back(ScratchpadListItem::from(pad));
    return items;
}

// The loads run one after another and the first error ends them. The user is taken by value and
// moved into the result only after its id has served all three queries.
asio::awaitable<common::Result<ScratchpadPageData>> ScratchpadPageData::load(const HtmlState& state, User user) {
    auto active = co_await Scratchpad::get_by_user(user.id, state.db());
    if (!active) co_return std::unexpected(std::move(active.error()));
    auto archived = co_await Scratchpad::get_archived_by_user(user.id, state.db());
    if (!archived) co_return std::unexpected(std::move(archived.error()));
    auto conversations = co_await User::get_user_conversations(user.id, state.db());
    if (!conversations) co_return std::unexpected(std::move(conversations.error()));
    // The values follow the field order of the struct. The archived list starts empty and is
    // filled below, and the new scratchpad is left for the caller to set.
    ScratchpadPageData data{std::move(user), collect_scratchpad_list_items(*active), {}, std::move(*conversations),
                            std::nullopt};
    for (const auto& pad : *archived) data.archived_scratchpads.push_back(ArchivedScratchpadItem::from(pad));
    co_return data;
}

TemplateValue ScratchpadPageData::to_template() const {
    platform::jinja::List active, archived;
    for (const auto& item : scratchpads) active.push_back(item.to_template());
    for (const auto& item : archived_scratchpads) archived.push_back(item.to_template());
    Map map{{"user", types::to_template(user)},
            {"scratchpads", TemplateValue(std::move(active))},
            {"archived_scratchpads", TemplateValue(std::move(archived))},
            {"conversation_archive", types::ValueCodec<std::vector<types::Conversation>>::to_template(conversation_archive)}};
    // Present only when a caller supplied one, as after creation, so a template can test for the
    // key.
    if (new_scratchpad) map.insert("new_scratchpad", new_scratchpad->to_template());
    return map;
}

// Call it after the change has been stored, since it reads both lists again.
asio::awaitable<PageResult> scratchpad_main_section(const HtmlState& state, User user,
                                                    std::optional<ScratchpadDetail> new_scratchpad,
                                                    std::optional<std::string> toast) {
    auto data = co_await ScratchpadPageData::load(state, std::move(user));
    if (!data) co_return HtmlError(std::move(data.error()));
    data->new_scratchpad = std::move(new_scratchpad);
    // Converted to a response at once because the toast needs a header on it.
    auto response = into_response(TemplateResponse::new_partial("scratchpad/base.html", "main", data->to_template()));
    // A title can bring characters into the toast that a header may not carry. The toast is then
    // dropped, since the change itself has already succeeded.
    if (toast && middlewares::valid_header_value(*toast)) response.set_header("HX-Trigger", *toast);
    co_return response;
}

// Takes the record already loaded by the caller, so only the conversations are read here and only
// that read can fail.
asio::awaitable<PageResult> scratchpad_editor(const HtmlState& state, User user, Scratchpad pad) {
    auto conversations = co_await User::get_user_conversations(user.id, state.db());
    if (!conversations) co_return HtmlError(std::move(conversations.error()));
    Map context{{"user", types::to_template(user)},
                {"scratchpad", ScratchpadDetail::from(pad).to_template()},
                {"conversation_archive", types::ValueCodec<std::vector<types::Conversation>>::to_template(*conversations)}};
    co_return TemplateResponse::new_template("scratchpad/editor_modal.html", TemplateValue(std::move(context)));
}

// Builds the value of the HX-Trigger header: an event named "toast" whose details are the three
// texts.
std::string toast_text(std::string_view title, std::string_view description, std::string_view type) {
    nlohmann::ordered_json toast{
        {"toast", {{"title", std::string(title)}, {"description", std::string(description)}, {"type", std::string(type)}}}};
    // Compact output stays on one line, and JSON escapes line breaks within the texts, as a header
    // needs. Characters beyond ASCII are left as they are, and invalid UTF-8 is replaced instead
    // of throwing an exception.
    return toast.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace html_router::routes
