/*
 * Works out which slice of a list a page shows and turns the result into template values. Page
 * numbers and item indexes count from 1, and a requested page outside the range is moved to the
 * nearest valid one.
 */
#include "html_router/utils/pagination.hpp"

#include <algorithm>

namespace html_router::utils {
namespace {

using common::utils::template_engine::Value;

Value number(std::uint64_t n) { return Value(static_cast<std::int64_t>(n)); }
// An absent number becomes an explicit none, so the key is still there for the template.
Value optional_number(std::optional<std::uint64_t> n) { return n ? number(*n) : Value::none(); }

}  // namespace

Pagination paginate(std::uint64_t total_items, std::optional<std::uint64_t> requested_page, std::uint64_t per_page) {
    Pagination p;
    // A page size of zero is raised to 1, as it divides below.
    p.per_page = std::max<std::uint64_t>(per_page, 1);
    p.total_items = total_items;
    // With no items the remaining fields keep their defaults; the steps below need at least one
    // item.
    if (total_items == 0) return p;
    // Division rounded up without the overflow that adding per_page first could cause: 21 items by
    // 10 give 20 / 10 + 1 = 3 pages.
    p.total_pages = (total_items - 1) / p.per_page + 1;
    p.current_page = requested_page ? std::clamp<std::uint64_t>(*requested_page, 1, p.total_pages) : 1;
    auto offset = (p.current_page - 1) * p.per_page;
    // The offset is below total_items because the page was clamped, so the subtraction cannot
    // wrap. Page 3 of 21 items by 10 has offset 20 and shows 1 item, with start and end both 21.
    auto shown = std::min(p.per_page, total_items - offset);
    p.has_previous = p.current_page >= 2;
    p.has_next = p.current_page < p.total_pages;
    if (p.has_previous) p.previous_page = p.current_page - 1;
    if (p.has_next) p.next_page = p.current_page + 1;
    if (shown > 0) {
        p.start_index = offset + 1;
        p.end_index = offset + shown;
    }
    return p;
}

Value Pagination::to_template() const {
    platform::jinja::Map map{{"current_page", number(current_page)},   {"per_page", number(per_page)},
                             {"total_items", number(total_items)},     {"total_pages", number(total_pages)},
                             {"has_previous", Value(has_previous)},    {"has_next", Value(has_next)},
                             {"previous_page", optional_number(previous_page)},
                             {"next_page", optional_number(next_page)}, {"start_index", number(start_index)},
                             {"end_index", number(end_index)}};
    return Value(std::move(map));
}

}  // namespace html_router::utils
