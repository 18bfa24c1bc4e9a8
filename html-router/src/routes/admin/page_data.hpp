/*
 * Defines what the administration templates can read. Each struct has a fields() function that
 * pairs a template key with a member, and a value missing from it is not offered to the template.
 * The handlers fill these structs from stored records and from the model list, then pass them to
 * TemplateResponse. Renaming a key here means changing the templates that use it.
 */
#pragma once
// The contexts of the administration page, of its blocks and of the prompt dialogs.

#include <cstdint>
#include <string>
#include <vector>

#include "common/storage/types/analytics.hpp"
#include "common/storage/types/conversation.hpp"
#include "common/storage/types/system_settings.hpp"
#include "common/storage/types/user.hpp"
#include "platform/openai/types.hpp"

namespace html_router::routes {

using common::storage::types::field;

// The model service's list as it sent it.
struct ModelEntry {
    std::string id;
    std::string object;
    std::int64_t created = 0;
    std::string owned_by;
    static constexpr auto fields() {
        return std::tuple{field("id", &ModelEntry::id), field("object", &ModelEntry::object),
                          field("created", &ModelEntry::created), field("owned_by", &ModelEntry::owned_by)};
    }
};

struct AvailableModels {
    std::string object;
    std::vector<ModelEntry> data;
    static constexpr auto fields() {
        return std::tuple{field("object", &AvailableModels::object), field("data", &AvailableModels::data)};
    }
    // Copies the entries out of the client's list, so the page data does not depend on that list's
    // lifetime.
    static AvailableModels of(const platform::openai::ModelList& list);
};

// Filled by position in show_admin_panel, so the order of the members matters there.
struct AdminPanelData {
    common::storage::types::User user;  // without its API key digest
    common::storage::types::SystemSettings settings;
    common::storage::types::Analytics analytics;
    std::int64_t users = 0;
    std::vector<common::storage::types::Conversation> conversation_archive;
    AvailableModels available_models;
    static constexpr auto fields() {
        using D = AdminPanelData;
        return std::tuple{field("user", &D::user), field("settings", &D::settings), field("analytics", &D::analytics),
                          field("users", &D::users), field("conversation_archive", &D::conversation_archive),
                          field("available_models", &D::available_models)};
    }
};

// Used for two blocks, the registration switch and the prompt section, which both need just the
// settings.
struct SettingsSectionData {
    common::storage::types::SystemSettings settings;
    static constexpr auto fields() { return std::tuple{field("settings", &SettingsSectionData::settings)}; }
};

struct ModelSettingsData {
    // May hold an embedding model and dimensions that are asked for but not yet in force.
    common::storage::types::SystemSettings settings;
    AvailableModels available_models;
    static constexpr auto fields() {
        return std::tuple{field("settings", &ModelSettingsData::settings),
                          field("available_models", &ModelSettingsData::available_models)};
    }
};

}  // namespace html_router::routes
