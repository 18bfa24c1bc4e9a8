#pragma once
// The template contexts of the "Add Content" form and its answer.

#include <string>
#include <tuple>
#include <vector>

#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/user.hpp"

namespace html_router::routes {

struct ShowIngressFormData {
    std::vector<std::string> user_categories;
    static constexpr auto fields() {
        return std::tuple{common::storage::types::field("user_categories", &ShowIngressFormData::user_categories)};
    }
};

// The form again after a submission with neither content nor files.
struct IngressFormErrorData {
    std::string context;
    std::string content;
    std::string category;
    std::string error;
    static constexpr auto fields() {
        using common::storage::types::field;
        using D = IngressFormErrorData;
        return std::tuple{field("context", &D::context), field("content", &D::content),
                          field("category", &D::category), field("error", &D::error)};
    }
};

// "dashboard/current_task.html": the tasks just queued, in creation order.
struct CurrentTaskData {
    common::storage::types::User user;
    std::vector<common::storage::types::IngestionTask> tasks;
    static constexpr auto fields() {
        using common::storage::types::field;
        return std::tuple{field("user", &CurrentTaskData::user), field("tasks", &CurrentTaskData::tasks)};
    }
};

}  // namespace html_router::routes
