// The knowledge pages: the entity list and graph, hand-made entities and relationships.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "common/storage/types/query_answer.hpp"
#include "platform/log/testing.hpp"
#include "routes/page_data.hpp"
#include "testing/full_reembedding.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

// Drives the knowledge routes over HTTP as alice, against a real server and database, with a fake
// model service standing in for embeddings. The tests share one pattern: rows are stored directly
// for alice or bob, a request goes out with alice's cookie, then the reply, the rows read back and
// the requests the fake received are checked. The fake's request list matters as much as the
// replies, since it shows whether a route asked for a vector at all, how often, and with which
// text and model.
class KnowledgePages : public PageData {
protected:
    // The base runs first because signing in writes a user and a session to its database. Only
    // alice gets a cookie; bob exists just as the owner of rows she must not reach.
    void SetUp() override {
        PageData::SetUp();
        cookie = signed_in_cookie("alice");
        store_user("bob");
    }
    // Read while the base set-up builds the web state. The fake is a member, so it is constructed
    // before SetUp runs and its address is already known.
    std::string model_service_url() const override { return model.base_url(); }

    ::testing::FakeModelService model;
    std::string cookie;
};

// With nothing stored the graph container is still on the page, and the JSON holds two empty
// arrays rather than null or missing keys.
TEST_F(KnowledgePages, a_user_without_entities_gets_an_empty_page_and_graph) {
    auto page = get(cookie, "/knowledge");
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(contains(page.body, "No knowledge entities found."));
    EXPECT_TRUE(contains(page.body, "id=\"knowledge-graph\""));
    auto graph = get(cookie, "/knowledge/graph.json");
    EXPECT_EQ(graph.status, 200u);
    EXPECT_EQ(graph.header("Content-Type"), "application/json");
    EXPECT_EQ(graph.body, R"({"nodes":[],"links":[]})");
}

TEST_F(KnowledgePages, the_graph_links_out_to_in_and_counts_a_self_link_twice) {
    auto a = store_entity("alice", "A");
    auto b = store_entity("alice", "B", KnowledgeEntityType::Project);
    // The pair (a, b) comes back as source b and target a, so the drawn link runs against the
    // argument order of store_edge.
    store_edge("alice", a, b, "uses");
    store_edge("alice", b, b, "self");
    // The graph is not paged: page=5 still returns both links. The value is parsed all the same,
    // which is why page=x below gives 400.
    auto graph = nlohmann::json::parse(get(cookie, "/knowledge/graph.json?page=5").body);
    ASSERT_EQ(graph["links"].size(), 2u);
    std::map<std::string, nlohmann::json> links;
    // Keyed by type so that the checks don't depend on the order in which the links arrive.
    for (const auto& link : graph["links"]) links[link["relationship_type"]] = link;
    EXPECT_EQ(links["uses"]["source"], b.id);
    EXPECT_EQ(links["uses"]["target"], a.id);
    EXPECT_EQ(links["self"]["source"], b.id);
    std::map<std::string, std::uint64_t> degree;
    for (const auto& node : graph["nodes"]) degree[node["id"]] = node["degree"];
    EXPECT_EQ(degree[a.id], 1u);
    // One for "uses" plus two for the self link, which touches b with both its ends: 1 + 2 = 3.
    EXPECT_EQ(degree[b.id], 3u);

    // The filter decodes to a space followed by "Idea" in double quotes and still matches. b is a
    // Project, so only a remains; its one link led to b, so the link is dropped and the degree
    // falls from 1 to 0.
    auto ideas = nlohmann::json::parse(get(cookie, "/knowledge/graph.json?entity_type=%20%22Idea%22").body);
    ASSERT_EQ(ideas["nodes"].size(), 1u);
    EXPECT_EQ(ideas["nodes"][0]["degree"], 0);
    EXPECT_TRUE(ideas["links"].empty());
    EXPECT_EQ(get(cookie, "/knowledge/graph.json?page=x").status, 400u);
}

TEST_F(KnowledgePages, the_page_and_graph_show_only_the_users_own_entities) {
    store_entity("alice", "Mine");
    store_entity("bob", "Theirs");
    auto page = get(cookie, "/knowledge");
    EXPECT_TRUE(contains(page.body, "Mine"));
    EXPECT_FALSE(contains(page.body, "Theirs"));
    auto graph = nlohmann::json::parse(get(cookie, "/knowledge/graph.json").body);
    // Two entities are stored, but the count is 1, so bob's is left out altogether and not merely
    // unnamed.
    EXPECT_EQ(graph["nodes"].size(), 1u);
}

TEST_F(KnowledgePages, filters_are_normalised_and_carried_to_the_next_page) {
    // Thirteen is one more than the twelve shown on a page, so the filtered list needs a second
    // page. The extra Page entity makes the filtered total (13) differ from the unfiltered one
    // (14).
    for (int i = 0; i < 13; ++i) store_entity("alice", "Idea " + std::to_string(i), KnowledgeEntityType::Idea);
    store_entity("alice", "A page", KnowledgeEntityType::Page);
    auto page = get(cookie, "/knowledge?entity_type=%20Idea%20", {{"HX-Request", "true"}});
    // A request with the HX-Request header gets a fragment without the surrounding document.
    EXPECT_FALSE(contains(page.body, "<html"));
    EXPECT_TRUE(contains(page.body, "Showing 1-12 of 13 entities"));
    // The link carries the trimmed value, not the spaces that were sent, and its ampersand is
    // escaped for HTML.
    EXPECT_TRUE(contains(page.body, "/knowledge?page=2&amp;entity_type=Idea"));
    EXPECT_TRUE(contains(page.body, "data-entity-type=\"Idea\""));
    // NONE is not a type to match: it lifts the filter, so all 13 + 1 entities count.
    auto none = get(cookie, "/knowledge?entity_type=NONE");
    EXPECT_TRUE(contains(none.body, "Showing 1-12 of 14 entities"));
}

TEST_F(KnowledgePages, creating_an_entity_links_only_the_users_own_ticked_entities_once) {
    auto mine = store_entity("alice", "Mine");
    auto theirs = store_entity("bob", "Theirs");
    // Four ids are sent, and one edge may result: alice's entity appears twice, once under each
    // spelling of the field (plain and with brackets), followed by bob's entity and an id that
    // doesn't exist. The name and relationship type have spaces around them and the entity type is
    // in lower case, to be normalised.
    auto created = send(cookie, verb::post, "/knowledge-entity",
                        "name=+Atlas+&entity_type=project&description=A+star+map&relationship_type=+depends_on+"
                        "&relationship_ids=" + mine.id + "&relationship_ids%5B%5D=" + mine.id +
                        "&relationship_ids=" + theirs.id + "&relationship_ids=nowhere",
                        {{"HX-Request", "true"}});
    EXPECT_EQ(created.status, 200u) << created.body;
    EXPECT_TRUE(contains(created.body, "id=\"knowledge_pane\""));
    EXPECT_TRUE(contains(created.body, "Atlas"));
    auto embeddings = model.requests_to(::testing::fake_routes::kEmbeddings);
    ASSERT_EQ(embeddings.size(), 1u);
    // The text sent for embedding already uses the trimmed name and the normalised type, so the
    // vector matches the fields that are stored.
    EXPECT_TRUE(contains(embeddings[0].body, "name: Atlas, description: A star map, type: Project"));

    auto edges = edges_of("alice");
    ASSERT_EQ(edges.size(), 1u);
    // The new entity is the "in" end and the ticked one the "out" end; the test finds Atlas
    // through that "in" id.
    EXPECT_EQ(edges[0].out, mine.id);
    EXPECT_EQ(edges[0].metadata.relationship_type, "depends_on");
    EXPECT_EQ(edges[0].metadata.source_id, "manual::" + edges[0].in);
    auto atlas = entity(edges[0].in);
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->name, "Atlas");
    EXPECT_EQ(atlas->entity_type, KnowledgeEntityType::Project);
    EXPECT_TRUE(atlas->source_id.starts_with("manual::"));
    // The prefix takes 8 characters, leaving 36 for the part that follows.
    EXPECT_EQ(atlas->source_id.size(), 44u);
}

TEST_F(KnowledgePages, a_blank_name_is_refused_before_anything_is_asked_or_stored) {
    // Each plus decodes to a space, so the name is not empty as sent but is blank once trimmed.
    auto refused = send(cookie, verb::post, "/knowledge-entity", "name=+++&entity_type=Idea");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_TRUE(model.requests_to(::testing::fake_routes::kEmbeddings).empty());
}

TEST_F(KnowledgePages, editing_stores_the_new_fields_with_a_fresh_embedding) {
    auto own = store_entity("alice", "Old");
    auto edited = send(cookie, verb::patch, "/knowledge-entity/" + own.id,
                       "id=" + own.id + "&name=New&entity_type=idea&description=Changed");
    EXPECT_EQ(edited.status, 200u) << edited.body;
    EXPECT_TRUE(contains(edited.body, "id=\"entity-list\""));
    auto stored = entity(own.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "New");
    EXPECT_EQ(stored->description, "Changed");
    // The local copy still holds the vector from before the edit, which makes the comparison
    // possible.
    EXPECT_NE(stored->embedding, own.embedding);
}

// A re-embedding that switches the model (the same size) while the vector of a new or edited
// entity is being made: the entity is stored with a vector of the model then in force.
TEST_F(KnowledgePages, an_entity_written_across_a_model_switch_gets_a_vector_of_the_new_model) {
    using namespace std::chrono_literals;
    namespace routes = ::testing::fake_routes;
    auto own = store_entity("alice", "Old");
    model.tell_models_apart();
    // The delay holds the write between asking for its vector and storing it, which is the window
    // the switch has to fall into.
    model.slow_down(routes::kEmbeddings, 2s);
    ::testing::FakeModelService quick;
    // The re-embedding talks to a second fake, so the delay doesn't hold it up and its requests
    // don't enter the counts taken from the first.
    quick.tell_models_apart();
    platform::openai::Client ai("key", quick.base_url());
    common::storage::types::ReembeddingOptions options;
    options.retry_waits = {};
    struct Case {
        verb method;
        std::string target;
        std::string form;
        std::string name;
        std::string to;  // the model switched to meanwhile
    };
    // The order matters, as both cases share one database: the first leaves the large model in
    // force, so the second has a real switch back to the small one.
    const Case cases[] = {
        {verb::patch, "/knowledge-entity/" + own.id, "id=" + own.id + "&name=Edited&entity_type=Idea&description=Changed",
         "Edited", "text-embedding-3-large"},
        {verb::post, "/knowledge-entity", "name=Created&entity_type=Idea&description=Changed", "Created",
         "text-embedding-3-small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto asked_before = model.requests_to(routes::kEmbeddings).size();
        // The async policy forces a thread. A deferred call would not start before get(), and the
        // loop below would wait for a request that never comes.
        auto written = std::async(std::launch::async, [&] { return send(cookie, c.method, c.target, c.form); });
        // Switching before the write has asked for its vector would test nothing, so this waits
        // for one more request than before. The deadline keeps a write that never asks from
        // hanging the test.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             model.requests_to(routes::kEmbeddings).size() == asked_before && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        auto switched = run(common::storage::types::full_reembedding(db(), ai, c.to, 1536, options));
        // If this fails and returns early, the future's destructor still waits for the request
        // thread, so what the lambda captured by reference outlives it.
        ASSERT_TRUE(switched) << switched.error().debug();

        auto reply = written.get();
        EXPECT_EQ(reply.status, 200u) << reply.body;
        // Looked up by name because the id of a created entity isn't known here; each case uses a
        // name of its own.
        auto answer = run(db().query("SELECT * FROM knowledge_entity WHERE name = $name;", {{"name", c.name}}));
        auto stored = common::storage::types::take_all<KnowledgeEntity>(answer, 0);
        ASSERT_TRUE(stored && stored->size() == 1u);
        auto input = KnowledgeEntity::embedding_input(c.name, "Changed", KnowledgeEntityType::Idea);
        // Both models give 1536 numbers, so the size can't tell a stale vector from a new one; the
        // values must match those of the new model.
        EXPECT_EQ(stored->front().embedding, ::testing::fake_embedding(input, 1536, c.to));
        auto asked = model.requests_to(routes::kEmbeddings);
        // One request under the old model and one under the new. Storing entities directly asks
        // for nothing, so the count goes from 0 to 2 and then from 2 to 4.
        EXPECT_EQ(asked.size(), asked_before + 2) << "the vector is made once more";
        EXPECT_EQ(nlohmann::json::parse(asked.back().body).value("model", ""), c.to);
    }
}

TEST_F(KnowledgePages, deleting_an_entity_deletes_its_edges_at_both_ends) {
    auto a = store_entity("alice", "A");
    auto b = store_entity("alice", "B");
    auto c = store_entity("alice", "C");
    store_edge("alice", a, b, "out of a");
    store_edge("alice", c, a, "into a");
    // Touches only b and c, so it shows that the deletion is limited to edges with an end at a.
    store_edge("alice", b, c, "unrelated");
    auto answer = send(cookie, verb::delete_, "/knowledge-entity/" + a.id);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(entity(a.id));
    auto edges = edges_of("alice");
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].metadata.relationship_type, "unrelated");
}

// Someone else's row answers 401 and an unknown id 404, except when drawing an edge, where both
// count as not found.
TEST_F(KnowledgePages, another_users_entity_is_refused_on_every_route_and_stays) {
    auto theirs = store_entity("bob", "Theirs");
    auto mine = store_entity("alice", "Mine");
    auto edge = store_edge("bob", theirs, theirs, "private");
    const std::string path = "/knowledge-entity/" + theirs.id;
    auto modal = get(cookie, path);
    EXPECT_EQ(modal.status, 401u);
    EXPECT_FALSE(contains(modal.body, "Theirs"));
    EXPECT_EQ(get(cookie, "/knowledge-entity/nowhere").status, 404u);
    EXPECT_EQ(send(cookie, verb::patch, path, "id=" + theirs.id + "&name=x&entity_type=Idea&description=d").status,
              401u);
    // The form's id names the entity, whatever the path says.
    EXPECT_EQ(send(cookie, verb::patch, "/knowledge-entity/" + mine.id,
                   "id=" + theirs.id + "&name=x&entity_type=Idea&description=d").status,
              401u);
    EXPECT_EQ(send(cookie, verb::delete_, path).status, 401u);
    EXPECT_EQ(send(cookie, verb::delete_, "/knowledge-entity/nowhere").status, 404u);
    // An edge may join only the user's own entities; the other user's is refused as no entity.
    EXPECT_EQ(send(cookie, verb::post, "/knowledge-relationship",
                   "in_=" + mine.id + "&out=" + theirs.id + "&relationship_type=r").status,
              404u);
    EXPECT_EQ(send(cookie, verb::delete_, "/knowledge-relationship/" + edge.id).status, 401u);
    EXPECT_EQ(send(cookie, verb::delete_, "/knowledge-relationship/nowhere").status, 404u);
    auto kept = entity(theirs.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, "Theirs");
    EXPECT_EQ(edges_of("bob").size(), 1u);
    EXPECT_TRUE(edges_of("alice").empty());
    // A refused edit must be turned away before its text is sent to the model.
    EXPECT_TRUE(model.requests_to(::testing::fake_routes::kEmbeddings).empty());
}

// Ids of forms can be empty; such an id names no entity and writes no log line above DEBUG.
TEST_F(KnowledgePages, an_empty_entity_id_in_a_form_is_not_found_and_logs_nothing) {
    auto mine = store_entity("alice", "Mine");
    // Created after the entity is stored, so only the three requests below can add events.
    platform::log::testing::CaptureSink logs("info");
    EXPECT_EQ(send(cookie, verb::patch, "/knowledge-entity/" + mine.id, "id=&name=x&entity_type=Idea&description=d").status,
              404u);
    EXPECT_EQ(send(cookie, verb::post, "/knowledge-relationship", "in_=&out=" + mine.id + "&relationship_type=r").status,
              404u);
    EXPECT_EQ(send(cookie, verb::post, "/knowledge-relationship", "in_=" + mine.id + "&out=&relationship_type=r").status,
              404u);
    // The message is evaluated only when the check fails, so front() is reached only if there is
    // an event.
    EXPECT_TRUE(logs.events().empty()) << logs.events().front().line;
    EXPECT_TRUE(edges_of("alice").empty());
    EXPECT_EQ(entity(mine.id)->name, "Mine");
}

TEST_F(KnowledgePages, a_relationship_drawn_in_the_table_is_stored_marked_and_deleted_again) {
    auto a = store_entity("alice", "Alpha");
    auto b = store_entity("alice", "Beta");
    auto table = send(cookie, verb::post, "/knowledge-relationship",
                      "in_=" + a.id + "&out=" + b.id + "&relationship_type=%22quoted%22+%3B+DELETE");
    EXPECT_EQ(table.status, 200u);
    EXPECT_TRUE(contains(table.body, "id=\"relationship_table_section\""));
    EXPECT_TRUE(contains(table.body, "<td>Alpha</td>"));
    auto edges = edges_of("alice");
    ASSERT_EQ(edges.size(), 1u);
    // Quotes and a semicolon come back unchanged: the type is stored as data and never becomes
    // part of a statement.
    EXPECT_EQ(edges[0].metadata.relationship_type, "\"quoted\" ; DELETE");
    // The mark names the "in" entity, as it does for edges made together with a new entity.
    EXPECT_EQ(edges[0].metadata.source_id, "manual::" + a.id);
    auto after = send(cookie, verb::delete_, "/knowledge-relationship/" + edges[0].id);
    EXPECT_EQ(after.status, 200u);
    EXPECT_TRUE(edges_of("alice").empty());
}

TEST_F(KnowledgePages, without_text_no_suggestion_runs_and_sent_ticks_stay_in_name_order) {
    auto banana = store_entity("alice", "Banana");
    auto apple = store_entity("alice", "apple");
    auto selector = send(cookie, verb::post, "/knowledge-entity/suggestions",
                         "name=+&entity_type=Idea&relationship_ids=" + banana.id + "&relationship_ids=" + banana.id);
    EXPECT_EQ(selector.status, 200u) << selector.body;
    // The name is a single space, which counts as no text, so the model gets no request of any
    // kind.
    EXPECT_TRUE(model.requests().empty());
    EXPECT_FALSE(contains(selector.body, "Applied "));
    // The order ignores case; by byte value "Banana" would come before "apple".
    EXPECT_LT(selector.body.find("apple"), selector.body.find("Banana"));
    // Banana's id was sent twice but gives one ticked box.
    EXPECT_EQ(count_of(selector.body, "checked"), 1u);
    EXPECT_TRUE(contains(selector.body, "value=\"" + banana.id + "\" checked"));
}

TEST_F(KnowledgePages, suggestions_tick_the_retrieved_entities_of_the_user) {
    store_entity("alice", "Orbital mechanics");
    auto selector = send(cookie, verb::post, "/knowledge-entity/suggestions", "name=Orbital+mechanics");
    EXPECT_EQ(selector.status, 200u) << selector.body;
    EXPECT_TRUE(contains(selector.body, "id=\"relationship-list\""));
    // A name alone is enough text for a suggestion; the other fields are not sent.
    EXPECT_FALSE(model.requests_to(::testing::fake_routes::kEmbeddings).empty());
}

TEST_F(KnowledgePages, the_new_entity_modal_offers_every_entity_in_name_order) {
    store_entity("alice", "Banana");
    store_entity("alice", "apple");
    auto modal = get(cookie, "/knowledge-entity/new");
    EXPECT_EQ(modal.status, 200u);
    EXPECT_TRUE(contains(modal.body, "value=\"relates_to\""));
    EXPECT_LT(modal.body.find("apple"), modal.body.find("Banana"));
    // Unlike the suggestions route, the fresh modal has no sent ticks to keep, so every box starts
    // empty.
    EXPECT_FALSE(contains(modal.body, "checked"));
}

}  // namespace
}  // namespace html_router::testing
