// Users are kept apart on every route: Bob, signed in and holding an API key, sends every route
// of the programs' router with Alice's ids in each parameter that names a record. Each answer is
// the route's own missing or refused answer (or Bob's own data), holds nothing of Alice's, and
// leaves every record of hers as it was. The routes are read from the router itself, so a route
// added without a case here fails the sweep.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "isolation/two_users.hpp"
#include "platform/http/server/form.hpp"

namespace api_router::testing {
namespace {

using platform::http::beast_http::verb;

enum class Body { None, Form, Multipart };

struct SweepCase {
    std::optional<verb> method;  // as the router lists it: none for the file service (sent as GET)
    std::string_view pattern;
    std::string target;  // "{alice.<name>}" and "{bob.<name>}" stand for the users' record ids
    Body body;
    std::string fields;  // URL-encoded, with the same stand-ins; a multipart body has these as parts
    unsigned status;
    std::string_view shows;  // a text the answer holds; empty for none
    // With Alice's ids: the status when each of them is an id that names no record instead; 0
    // for a case without her ids. Where it equals `status`, Bob cannot tell her records exist.
    unsigned unknown = 0;
};

constexpr std::string_view kMissing = "Page Not Found";
constexpr std::string_view kRefused = "Unauthorized";

const std::vector<SweepCase>& sweep_cases() {
    static const std::vector<SweepCase> cases{
        // Public pages and the embedded files.
        {verb::get, "/", "/", Body::None, "", 200, kBobMark},
        {verb::get, "/signin", "/signin", Body::None, "", 303, ""},
        {verb::post, "/signin", "/signin", Body::Form, "email=alice%40example.com&password=guess", 200, ""},
        {verb::get, "/signup", "/signup", Body::None, "", 303, ""},
        // Her address is refused, and the paragraph tells nothing of her record.
        {verb::post, "/signup", "/signup", Body::Form, "email=alice%40example.com&password=Secret123&timezone=UTC",
         200, "<p>Could not create the account</p>"},
        {verb::get, "/signout", "/signout", Body::None, "", 303, ""},
        {std::nullopt, "/assets/{*rest}", "/assets/htmx.min.js", Body::None, "", 200, ""},

        // The dashboard: tasks, files and text content.
        {verb::delete_, "/jobs/{job_id}", "/jobs/{alice.task}", Body::None, "", 401, kRefused, 401},
        {verb::get, "/jobs/archive", "/jobs/archive", Body::None, "", 200, kBobMark},
        {verb::get, "/active-jobs", "/active-jobs", Body::None, "", 200, kBobMark},
        {verb::delete_, "/text-content/{id}", "/text-content/{alice.content}", Body::None, "", 401, kRefused, 404},
        {verb::get, "/file/{id}", "/file/{alice.file}", Body::None, "", 401, kRefused, 404},
        {verb::get, "/search", "/search?query=zebracorn", Body::None, "", 200, kBobMark},

        // The account and the administration (Alice is the administrator, Bob is not).
        {verb::get, "/account", "/account", Body::None, "", 200, ""},
        {verb::post, "/set-api-key", "/set-api-key", Body::Form, "", 200, ""},
        {verb::patch, "/update-timezone", "/update-timezone", Body::Form, "timezone=UTC", 200, ""},
        {verb::get, "/change-password", "/change-password", Body::None, "", 200, ""},
        {verb::patch, "/change-password", "/change-password", Body::Form, "old_password=guess&new_password=other",
         401, kRefused},
        {verb::get, "/admin", "/admin", Body::None, "", 303, ""},
        {verb::patch, "/toggle-registrations", "/toggle-registrations", Body::Form, "", 303, ""},
        {verb::patch, "/update-model-settings", "/update-model-settings", Body::Form,
         "query_model=a&processing_model=b&image_processing_model=c&voice_processing_model=d&embedding_model=e", 303,
         ""},
        {verb::get, "/edit-query-prompt", "/edit-query-prompt", Body::None, "", 303, ""},
        {verb::patch, "/update-query-prompt", "/update-query-prompt", Body::Form, "query_system_prompt=p", 303, ""},
        {verb::get, "/edit-ingestion-prompt", "/edit-ingestion-prompt", Body::None, "", 303, ""},
        {verb::patch, "/update-ingestion-prompt", "/update-ingestion-prompt", Body::Form, "ingestion_system_prompt=p",
         303, ""},
        {verb::get, "/edit-image-prompt", "/edit-image-prompt", Body::None, "", 303, ""},
        {verb::patch, "/update-image-prompt", "/update-image-prompt", Body::Form, "image_processing_prompt=p", 303,
         ""},

        // Chat: another user's conversation is refused.
        {verb::get, "/chat", "/chat", Body::None, "", 200, kBobMark},
        {verb::post, "/chat", "/chat", Body::Form, "content=hello", 200, ""},
        {verb::get, "/chat/{id}", "/chat/{alice.conversation}", Body::None, "", 401, kRefused, 404},
        {verb::post, "/chat/{id}", "/chat/{alice.conversation}", Body::Form, "content=hello", 401, kRefused, 404},
        {verb::delete_, "/chat/{id}", "/chat/{alice.conversation}", Body::None, "", 401, kRefused, 404},
        {verb::get, "/chat/{id}/title", "/chat/{alice.conversation}/title", Body::None, "", 401, kRefused, 401},
        {verb::patch, "/chat/{id}/title", "/chat/{alice.conversation}/title", Body::Form, "title=taken", 401,
         kRefused, 404},
        {verb::get, "/chat/sidebar", "/chat/sidebar", Body::None, "", 200, kBobMark},
        {verb::post, "/initialized-chat", "/initialized-chat", Body::Form,
         "user_query=q&llm_response=r&references=%5B%22{alice.entity}%22%5D", 200, "", 200},
        {verb::get, "/chat/response-stream", "/chat/response-stream?message_id={alice.question}", Body::None, "", 200,
         "Failed to retrieve message: database error", 200},
        {verb::get, "/chat/response-stream", "/chat/response-stream?message_id={alice.answer}", Body::None, "", 200,
         "Failed to retrieve message: database error", 200},
        {verb::get, "/chat/reference/{id}", "/chat/reference/{alice.entity}", Body::None, "", 401, kRefused, 404},

        // Content: another user's content is refused.
        {verb::get, "/content", "/content", Body::None, "", 200, kBobMark},
        {verb::get, "/content", "/content?category=alice-secret%20category", Body::None, "", 200, ""},
        {verb::get, "/content/recent", "/content/recent", Body::None, "", 200, kBobMark},
        {verb::get, "/content/{id}/read", "/content/{alice.content}/read", Body::None, "", 401, kRefused, 404},
        {verb::get, "/content/{id}", "/content/{alice.content}", Body::None, "", 401, kRefused, 404},
        {verb::patch, "/content/{id}", "/content/{alice.content}", Body::Form, "context=c&category=k&text=t", 401,
         kRefused, 404},
        {verb::delete_, "/content/{id}", "/content/{alice.content}", Body::None, "", 401, kRefused, 404},

        // Knowledge: another user's entity or edge is refused; her entities are never an end of
        // Bob's edges.
        {verb::get, "/knowledge", "/knowledge", Body::None, "", 200, kBobMark},
        {verb::get, "/knowledge", "/knowledge?content_category=alice-secret%20category", Body::None, "", 200, ""},
        {verb::get, "/knowledge/graph.json", "/knowledge/graph.json", Body::None, "", 200, kBobMark},
        {verb::get, "/knowledge-entity/new", "/knowledge-entity/new", Body::None, "", 200, kBobMark},
        {verb::post, "/knowledge-entity", "/knowledge-entity", Body::Form,
         "name=linked&entity_type=Idea&relationship_ids={alice.entity}&relationship_ids={bob.entity}", 200, kBobMark,
         200},
        {verb::get, "/knowledge-entity/{id}", "/knowledge-entity/{alice.entity}", Body::None, "", 401, kRefused, 404},
        {verb::delete_, "/knowledge-entity/{id}", "/knowledge-entity/{alice.entity}", Body::None, "", 401, kRefused,
         404},
        {verb::patch, "/knowledge-entity/{id}", "/knowledge-entity/{alice.entity}", Body::Form,
         "id={alice.entity}&name=n&entity_type=Idea&description=d", 401, kRefused, 404},
        {verb::patch, "/knowledge-entity/{id}", "/knowledge-entity/{bob.entity}", Body::Form,
         "id={alice.entity}&name=n&entity_type=Idea&description=d", 401, kRefused, 404},
        // The form's id is the one changed: Bob's own, whatever the path names.
        {verb::patch, "/knowledge-entity/{id}", "/knowledge-entity/{alice.entity}", Body::Form,
         "id={bob.entity2}&name=renamed&entity_type=Idea&description=d", 200, kBobMark, 200},
        {verb::post, "/knowledge-entity/suggestions", "/knowledge-entity/suggestions", Body::Form,
         "name=zebracorn&entity_type=Idea&relationship_ids={alice.entity}", 200, kBobMark, 200},
        {verb::post, "/knowledge-relationship", "/knowledge-relationship", Body::Form,
         "in_={bob.entity}&out={alice.entity}&relationship_type=leaks", 404, kMissing, 404},
        {verb::post, "/knowledge-relationship", "/knowledge-relationship", Body::Form,
         "in_={alice.entity}&out={bob.entity}&relationship_type=leaks", 404, kMissing, 404},
        {verb::post, "/knowledge-relationship", "/knowledge-relationship", Body::Form,
         "in_={alice.entity}&out={alice.entity2}&relationship_type=leaks", 404, kMissing, 404},
        {verb::delete_, "/knowledge-relationship/{id}", "/knowledge-relationship/{alice.edge}", Body::None, "", 401,
         kRefused, 404},

        // Adding content and following its tasks.
        {verb::get, "/ingress-form", "/ingress-form", Body::None, "", 200, ""},
        {verb::post, "/ingress-form", "/ingress-form", Body::Multipart, "content=bob-own+words&context=c&category=k",
         200, ""},
        {verb::get, "/task/status-stream", "/task/status-stream?task_id={alice.task}", Body::None, "", 200,
         "Access denied: You do not have permission to view updates for this task.", 200},
        {verb::get, "/hide-ingress-form", "/hide-ingress-form", Body::None, "", 200, ""},

        // Scratchpads: another user's is refused.
        {verb::get, "/scratchpad", "/scratchpad", Body::None, "", 200, kBobMark},
        {verb::post, "/scratchpad", "/scratchpad", Body::Form, "title=new", 200, ""},
        {verb::get, "/scratchpad/{id}/modal", "/scratchpad/{alice.pad}/modal", Body::None, "", 401, kRefused, 404},
        {verb::patch, "/scratchpad/{id}/auto-save", "/scratchpad/{alice.pad}/auto-save", Body::Form, "content=gone",
         401, kRefused, 404},
        {verb::patch, "/scratchpad/{id}/title", "/scratchpad/{alice.pad}/title", Body::Form, "title=gone", 401,
         kRefused, 404},
        {verb::delete_, "/scratchpad/{id}", "/scratchpad/{alice.pad}", Body::None, "", 401, kRefused, 404},
        {verb::post, "/scratchpad/{id}/archive", "/scratchpad/{alice.pad}/archive", Body::Form, "", 401, kRefused, 404},
        {verb::post, "/scratchpad/{id}/ingest", "/scratchpad/{alice.pad}/ingest", Body::Form, "", 401, kRefused, 404},
        {verb::post, "/scratchpad/{id}/restore", "/scratchpad/{alice.archived_pad}/restore", Body::Form, "", 401,
         kRefused, 404},

        // The JSON API, by Bob's key.
        {verb::get, "/api/v1/ready", "/api/v1/ready", Body::None, "", 200, ""},
        {verb::get, "/api/v1/live", "/api/v1/live", Body::None, "", 200, ""},
        {verb::get, "/api/v1/categories", "/api/v1/categories", Body::None, "", 200, kBobMark},
        {verb::post, "/api/v1/ingress", "/api/v1/ingress", Body::Multipart,
         "content=bob-own+text&context=c&category=k", 200, "success"},

        // Last: Bob's account goes.
        {verb::delete_, "/delete-account", "/delete-account", Body::None, "", 303, ""},
    };
    return cases;
}

std::string describe(const std::optional<verb>& method, std::string_view pattern) {
    return std::string(method ? std::string(platform::http::beast_http::to_string(*method)) : "ANY") + " " +
           std::string(pattern);
}

void erase_all(std::string& text, std::string_view part) {
    if (part.empty()) return;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

class IsolationSweep : public TwoUsers {
protected:
    // The stand-ins of a case replaced by the users' ids; Alice's by `as_alices` when given.
    std::string expand(std::string text, const RecordIds* as_alices = nullptr) const {
        for (const auto& [owner, ids] : {std::pair{"alice", as_alices ? as_alices : &alice}, std::pair{"bob", &bob}}) {
            for (const auto& [name, id] : *ids) {
                std::string stand_in = "{" + std::string(owner) + "." + name + "}";
                for (auto at = text.find(stand_in); at != std::string::npos; at = text.find(stand_in, at + id.size()))
                    text.replace(at, stand_in.size(), id);
            }
        }
        return text;
    }

    // Runs `body` for every case with its stand-ins expanded (Alice's ids by `as_alices` when
    // given), traced by what is sent.
    template <class Body>
    void for_each_case(Body body, const RecordIds* as_alices = nullptr) {
        for (const auto& c : sweep_cases()) {
            auto target = expand(c.target, as_alices);
            auto fields = expand(c.fields, as_alices);
            SCOPED_TRACE(describe(c.method, c.pattern) + " as " + target + (fields.empty() ? "" : " with " + fields));
            body(c, target, fields);
        }
    }

    Reply send_as_bob(const SweepCase& c, const std::string& target, const std::string& fields,
                      std::vector<Header> headers = {}) {
        // A session and a key of Bob's own for each request: some routes end the one they are sent with.
        headers.push_back({"Cookie", session_cookie("bob")});
        headers.push_back({"X-API-Key", issue_key("bob")});
        return send(c, target, fields, std::move(headers));
    }

    Reply send(const SweepCase& c, const std::string& target, const std::string& fields, std::vector<Header> headers) {
        std::string body;
        if (c.body == Body::Form) {
            headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
            body = fields;
        } else if (c.body == Body::Multipart) {
            std::vector<Part> parts;
            for (auto& pair : platform::http::decode_form(fields)) parts.push_back({pair.name, pair.value, {}});
            headers.push_back({"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)});
            body = multipart_body(parts);
        }
        return client().send(c.method.value_or(verb::get), target, std::move(headers), std::move(body));
    }

    bool names_alice(std::string_view text) const {
        if (text.find(kAliceMark) != std::string_view::npos) return true;
        return std::ranges::any_of(
            alice, [&](const auto& entry) { return text.find(entry.second) != std::string_view::npos; });
    }

    // The answer's head and body, less what Bob sent himself of Alice's (a page may show his own
    // query, or the id he asked for). Only such texts are taken out: taking out a short text such
    // as "c" would cut the mark itself.
    std::string what_bob_was_told(const Reply& reply, const std::string& target, const std::string& fields) const {
        std::string told;
        for (const auto& field : reply.headers) told += std::string(field.name_string()) + ": " +
                                                        std::string(field.value()) + "\n";
        told += reply.body;
        auto query = target.find('?');
        std::vector<platform::http::FormPair> sent =
            platform::http::decode_form(query == std::string::npos ? "" : target.substr(query + 1));
        for (auto& pair : platform::http::decode_form(fields)) sent.push_back(std::move(pair));
        for (const auto& pair : sent)
            if (names_alice(pair.value)) erase_all(told, pair.value);
        for (const auto& [name, id] : alice)
            if (target.find(id) != std::string::npos || fields.find(id) != std::string::npos) erase_all(told, id);
        return told;
    }

    void expect_nothing_of_alices(const Reply& reply, const std::string& target, const std::string& fields) const {
        auto told = what_bob_was_told(reply, target, fields);
        EXPECT_EQ(told.find(kAliceMark), std::string::npos) << told;
        for (const auto& [name, id] : alice) EXPECT_EQ(told.find(id), std::string::npos) << "Alice's " << name;
    }
};

TEST_F(IsolationSweep, every_route_of_the_router_has_a_case_and_every_case_a_route) {
    std::set<std::pair<std::string, std::string>> routed, swept;
    for (const auto& route : app_router(state_handle()).registered_routes())
        routed.emplace(describe(route.method, route.pattern), route.pattern);
    for (const auto& c : sweep_cases()) swept.emplace(describe(c.method, c.pattern), c.pattern);
    for (const auto& route : routed) EXPECT_TRUE(swept.contains(route)) << "no case for " << route.first;
    for (const auto& c : swept) EXPECT_TRUE(routed.contains(c)) << "no route for the case " << c.first;
    EXPECT_GT(routed.size(), 60u);
}

TEST_F(IsolationSweep, alices_ids_get_the_missing_or_refused_answer_and_nothing_of_hers_changes) {
    const auto before = alice_state();
    ASSERT_NE(before.find(kAliceMark), std::string::npos);
    for_each_case([&](const SweepCase& c, const std::string& target, const std::string& fields) {
        auto reply = send_as_bob(c, target, fields);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.shows.empty()) EXPECT_NE(reply.body.find(c.shows), std::string::npos) << reply.body;
        expect_nothing_of_alices(reply, target, fields);
        EXPECT_EQ(alice_state(), before);
    });
}

// The pages answer htmx requests in their own forms (blocks, toasts, redirects in headers).
TEST_F(IsolationSweep, as_htmx_requests_too_nothing_of_alices_is_told_or_changed) {
    const auto before = alice_state();
    for_each_case([&](const SweepCase& c, const std::string& target, const std::string& fields) {
        auto reply = send_as_bob(c, target, fields, {{"HX-Request", "true"}, {"HX-Target", "latest_content_section"}});
        EXPECT_LT(reply.status, 500u) << reply.body;
        expect_nothing_of_alices(reply, target, fields);
        EXPECT_EQ(alice_state(), before);
    });
}

// Each of Alice's ids replaced by one that names no record: the route's answer for a missing
// record, which for most routes is also the answer Bob got for hers.
TEST_F(IsolationSweep, ids_that_name_nothing_get_the_missing_answer) {
    RecordIds nothing;
    for (const auto& [name, id] : alice) nothing[name] = types::new_uuid_v4();
    const auto before = alice_state();
    for_each_case(
        [&](const SweepCase& c, const std::string& target, const std::string& fields) {
            if (c.unknown == 0) return;
            auto reply = send_as_bob(c, target, fields);
            EXPECT_EQ(reply.status, c.unknown) << reply.body;
            expect_nothing_of_alices(reply, target, fields);
        },
        &nothing);
    EXPECT_EQ(alice_state(), before);
}

// Nobody signed in and no key: the guards answer before anything of Alice's is read or changed.
TEST_F(IsolationSweep, a_visitor_with_alices_ids_is_told_nothing_of_hers_and_changes_nothing) {
    const auto before = alice_state();
    for_each_case([&](const SweepCase& c, const std::string& target, const std::string& fields) {
        auto reply = send(c, target, fields, {});
        EXPECT_LT(reply.status, 500u) << reply.body;
        expect_nothing_of_alices(reply, target, fields);
    });
    EXPECT_EQ(alice_state(), before);
}

TEST_F(IsolationSweep, alices_own_requests_show_her_records_so_the_sweep_would_see_a_leak) {
    const std::vector<std::string> targets{"/content/{alice.content}/read", "/chat/{alice.conversation}",
                                           "/knowledge-entity/{alice.entity}", "/scratchpad/{alice.pad}/modal",
                                           "/file/{alice.file}", "/knowledge", "/api/v1/categories"};
    for (const auto& raw : targets) {
        auto target = expand(raw);
        SCOPED_TRACE(target);
        auto reply = client().get(target, {{"Cookie", session_cookie("alice")}, {"X-API-Key", alice_key}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_NE(reply.body.find(kAliceMark), std::string::npos) << reply.body;
    }
}

TEST_F(IsolationSweep, a_change_to_any_record_of_alices_shows_in_her_state) {
    const auto before = alice_state();
    const std::vector<std::string> changes{
        "UPDATE type::thing('scratchpad', $id) SET content = 'changed';",
        "UPDATE type::thing('message', $question) SET content = 'changed';",
        "UPDATE type::thing('relates_to', $edge) SET metadata.relationship_type = 'changed';",
        "UPDATE type::thing('text_chunk', $chunk) SET chunk = 'changed';",
    };
    auto state = before;
    for (const auto& change : changes) {
        SCOPED_TRACE(change);
        platform::surreal::Object params{{"id", alice.at("pad")}, {"question", alice.at("question")},
                                         {"edge", alice.at("edge")}, {"chunk", alice.at("chunk")}};
        ASSERT_TRUE(types::expect_ok(run(db().query(change, std::move(params))), 0));
        auto after = alice_state();
        EXPECT_NE(after, state);
        state = std::move(after);
    }
}

// Bob's own question draws on his records alone: neither the answer nor what the model service is
// sent holds anything of Alice's, though her records match the question as well as his.
TEST_F(IsolationSweep, bobs_own_question_is_answered_from_his_records_alone) {
    auto cookie = session_cookie("bob");
    auto posted = client().send(verb::post, "/chat",
                                {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                "content=zebracorn+entity%3F");
    ASSERT_EQ(posted.status, 200u) << posted.body;
    static constexpr std::string_view kStream = "message_id=";
    auto at = posted.body.find(kStream);
    ASSERT_NE(at, std::string::npos) << posted.body;
    at += kStream.size();
    auto question = posted.body.substr(at, posted.body.find('"', at) - at);

    auto stream = client().get("/chat/response-stream?message_id=" + question, {{"Cookie", cookie}});
    EXPECT_EQ(stream.status, 200u);
    EXPECT_NE(stream.body.find("close_stream"), std::string::npos) << stream.body;
    EXPECT_EQ(stream.body.find(kAliceMark), std::string::npos) << stream.body;
    for (const auto& id : {alice.at("entity"), alice.at("entity2"), alice.at("chunk")})
        EXPECT_EQ(stream.body.find(id), std::string::npos) << stream.body;

    auto asked = fake.requests_to(::testing::fake_routes::kChat);
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().body.find(kBobMark), std::string::npos) << asked.back().body;
    for (const auto& request : fake.requests())
        EXPECT_EQ(request.body.find(kAliceMark), std::string::npos) << request.body;
}

// Uploads are stored once per user and digest: the same bytes sent by both are two files, and
// Bob's deletion of his content leaves Alice's file where it was.
TEST_F(IsolationSweep, the_same_bytes_uploaded_by_both_users_are_two_files_each_kept_for_its_owner) {
    const std::string bytes = "the very same bytes";
    std::vector<Part> upload{{"context", "c", {}}, {"category", "k", {}}, {"files", bytes, "same.txt"}};
    auto by_alice = client().send(verb::post, "/ingress-form",
                                  {{"Cookie", session_cookie("alice")},
                                   {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                                  multipart_body(upload));
    ASSERT_EQ(by_alice.status, 200u) << by_alice.body;
    ASSERT_EQ(ingress(bob_key, upload).status, 200u);

    auto answer = run(db().query("SELECT * FROM file WHERE file_name = 'same.txt' ORDER BY user_id;"));
    auto files = types::take_all<types::FileInfo>(answer, 0);
    ASSERT_TRUE(files) << files.error().debug();
    ASSERT_EQ(files->size(), 2u);
    const auto& alices = (*files)[0];
    const auto& bobs = (*files)[1];
    EXPECT_EQ(alices.user_id, "alice");
    EXPECT_EQ(bobs.user_id, "bob");
    EXPECT_EQ(alices.sha256, bobs.sha256);
    EXPECT_NE(alices.path, bobs.path);

    auto bob_cookie = session_cookie("bob");
    EXPECT_EQ(client().get("/file/" + bobs.id, {{"Cookie", bob_cookie}}).body, bytes);
    EXPECT_EQ(client().get("/file/" + alices.id, {{"Cookie", bob_cookie}}).status, 401u);

    // Bob's content of the upload and no queued task of his: deleting the content removes his file.
    auto content = types::TextContent::make("bob-own upload", "c", "k", bobs, std::nullopt, "bob");
    stored(content);
    ASSERT_TRUE(types::expect_ok(run(db().query("DELETE ingestion_task WHERE user_id = 'bob';")), 0));
    auto deleted = client().send(verb::delete_, "/content/" + content.id, {{"Cookie", bob_cookie}});
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_FALSE(run(db().get_item<types::FileInfo>(bobs.id)).value().has_value());
    EXPECT_TRUE(run(db().get_item<types::FileInfo>(alices.id)).value().has_value());
    EXPECT_EQ(client().get("/file/" + alices.id, {{"Cookie", session_cookie("alice")}}).body, bytes);
}

}  // namespace
}  // namespace api_router::testing
