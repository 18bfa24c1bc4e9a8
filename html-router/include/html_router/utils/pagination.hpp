#pragma once
// Paging of listings: pages of `per_page` items (12 on every page of the system) and the facts
// the list templates show ("Showing 13 to 13 of 13", the "Previous" and "Next" buttons).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/utils/template_engine.hpp"

namespace html_router::utils {

inline constexpr std::uint64_t kItemsPerPage = 12;

struct Pagination {
    std::uint64_t current_page = 1;
    std::uint64_t per_page = kItemsPerPage;
    std::uint64_t total_items = 0;
    std::uint64_t total_pages = 0;
    bool has_previous = false;
    bool has_next = false;
    std::optional<std::uint64_t> previous_page;
    std::optional<std::uint64_t> next_page;
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;

    // The template map: every key in this order, absent pages as none (templates test
    // "is not none").
    common::utils::template_engine::Value to_template() const;

    bool operator==(const Pagination&) const = default;
};

// The paging facts for a list of this length; a requested page is kept within 1..total_pages
// and none shows the first. A per_page of 0 counts as 1.
Pagination paginate(std::uint64_t total_items, std::optional<std::uint64_t> requested_page, std::uint64_t per_page);

template <class T>
std::pair<std::vector<T>, Pagination> paginate_items(std::vector<T> items, std::optional<std::uint64_t> requested_page,
                                                     std::uint64_t per_page) {
    auto pagination = paginate(items.size(), requested_page, per_page);
    std::vector<T> page;
    if (pagination.end_index > 0) {
        auto first = items.begin() + static_cast<std::ptrdiff_t>(pagination.start_index - 1);
        auto last = items.begin() + static_cast<std::ptrdiff_t>(pagination.end_index);
        page.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    }
    return {std::move(page), pagination};
}

}  // namespace html_router::utils
