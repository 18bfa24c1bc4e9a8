/*
 * Writes records straight into the database and then asks for pages over HTTP, so a test can set
 * up what a user owns and look at what a route shows or changes. The store helpers return the
 * record they wrote, whose id then goes into a URL or into store_edge. After a request, edges_of
 * and entity read the database again, since the returned copies do not follow later changes. The
 * request helpers add the cookie and use a new client per call.
 */
#pragma once
// Stored records for the page tests: contents, entities and edges of a user, written directly.

#include <string>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/text_content.hpp"
#include "testing/fake_model_service.hpp"
#include "web_app.hpp"

namespace html_router::testing {

using common::storage::types::KnowledgeEntity;
using common::storage::types::KnowledgeEntityType;
using common::storage::types::KnowledgeRelationship;
using common::storage::types::TextContent;
using common::storage::types::Timestamp;
using common::storage::types::UrlInfo;

// Counts matches that do not overlap, as the search resumes after the whole needle: "aa" is found
// twice in "aaaa". The needle must not be empty, or the search would never move on.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

inline bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class PageData : public WebApp {
protected:
    // A content created `age_s` seconds ago, so listings have a fixed newest-first order.
    TextContent store_content(const std::string& user_id, const std::string& text, const std::string& category,
                              int age_s = 0, std::optional<UrlInfo> url = std::nullopt) {
        auto content = TextContent::make(text, "context of " + text, category, std::nullopt, std::move(url), user_id);
        // The right side is worked out once, so both times are equal: an age of 60 puts both one
        // minute before the time make set.
        content.created_at = content.updated_at = content.created_at - std::chrono::seconds(age_s);
        auto stored = run(db().store_item(content));
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. The error is only
        // read when the check fails.
        EXPECT_TRUE(stored) << stored.error().debug();
        return content;
    }

    KnowledgeEntity store_entity(const std::string& user_id, const std::string& name,
                                 KnowledgeEntityType type = KnowledgeEntityType::Idea,
                                 const std::string& source_id = "source-1") {
        auto entity = KnowledgeEntity::make(source_id, name, "about " + name, type, std::nullopt,
                                            ::testing::fake_embedding(name, 1536), user_id);
        auto stored = run(db().store_item(entity));
        EXPECT_TRUE(stored) << stored.error().debug();
        return entity;
    }

    // Takes just the ids of the two entities and does not store them. Its source id equals the
    // default of store_entity, so records made with defaults share one source.
    KnowledgeRelationship store_edge(const std::string& user_id, const KnowledgeEntity& in, const KnowledgeEntity& out,
                                     const std::string& type) {
        auto edge = KnowledgeRelationship::make(in.id, out.id, user_id, "source-1", type);
        auto stored = run(KnowledgeRelationship::store_relationship(db(), edge));
        EXPECT_TRUE(stored) << stored.error().debug();
        return edge;
    }

    std::vector<KnowledgeRelationship> edges_of(const std::string& user_id) {
        auto edges = run(common::storage::types::User::get_knowledge_relationships(user_id, db()));
        EXPECT_TRUE(edges) << edges.error().debug();
        return edges ? *edges : std::vector<KnowledgeRelationship>{};
    }

    std::optional<KnowledgeEntity> entity(const std::string& id) {
        auto found = run(db().get_item<KnowledgeEntity>(id));
        EXPECT_TRUE(found) << found.error().debug();
        // Two layers: a failed read is reported as a test failure, while a record that is not
        // there comes back as an empty optional without one, so a test can check for a deletion.
        return found ? *found : std::nullopt;
    }

    Reply get(const std::string& cookie, const std::string& target, std::vector<Header> headers = {}) {
        headers.push_back({"Cookie", cookie});
        auto c = client();
        return c.get(target, std::move(headers));
    }

    Reply send(const std::string& cookie, platform::http::beast_http::verb method, const std::string& target,
               const std::string& form = "", std::vector<Header> headers = {}) {
        headers.push_back({"Cookie", cookie});
        // Sent even when the form is empty.
        headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        auto c = client();
        return c.send(method, target, std::move(headers), form);
    }
};

}  // namespace html_router::testing
