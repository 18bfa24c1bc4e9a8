/*
 * Sends real HTTP requests to a test server and compares the status and text of the replies with
 * literal values. Each record type maps wire names to members through a static `fields` table or
 * brings its own `from_form_pairs`, and `form_routes` binds the records to routes whose handlers
 * echo what was decoded. A request thus passes through the content type check, the size limit,
 * percent-decoding and field conversion before a handler runs, and a failure at one of these steps
 * shows up as a refusal instead of an echo. The later tests use the same routes to check body
 * limits, `Expect: 100-continue` and what happens to bodies nobody reads.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "test_server.hpp"

namespace platform::http::testing {
namespace {

using beast_http::verb;

// The quotes keep a present but empty value apart from an absent one: an empty string prints as ''
// and a missing field as none.
std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; }
// Serves the optional integers. The overloads for optional strings and optional bools are not
// templates, so overload resolution prefers them when both match exactly.
template <class N>
std::string show(const std::optional<N>& v) { return v ? std::to_string(*v) : "none"; }
// Without this overload an optional bool would go to the template and print as 1 or 0, since
// `std::to_string` promotes it to int.
std::string show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::vector<std::string>& list) {
    std::string out = "[";
    // The bracket alone makes the size 1, so the first item gets no comma and the next one does: a
    // and b give [a,b].
    for (const auto& item : list) out += (out.size() > 1 ? "," : "") + item;
    return out + "]";
}

// Both members are optional, so a bare /content is accepted and reports none for each. A member
// that is present must still convert, which is why an empty page is refused while an empty
// category is kept as an empty string.
struct ContentFilterParams {
    std::optional<std::string> category;
    std::optional<std::uint64_t> page;
    // Pairs each wire name with a pointer to member. The array length is deduced, so a new field
    // needs only a member and an entry here; a member without an entry would keep its default
    // value.
    static constexpr std::array fields{
        FormField<ContentFilterParams>{"category", &ContentFilterParams::category},
        FormField<ContentFilterParams>{"page", &ContentFilterParams::page},
    };
};
struct KnowledgeFilterParams {
    std::optional<std::string> entity_type;
    std::optional<std::string> content_category;
    std::optional<std::uint64_t> page;
    static constexpr std::array fields{
        FormField<KnowledgeFilterParams>{"entity_type", &KnowledgeFilterParams::entity_type},
        FormField<KnowledgeFilterParams>{"content_category", &KnowledgeFilterParams::content_category},
        FormField<KnowledgeFilterParams>{"page", &KnowledgeFilterParams::page},
    };
};
// The explicit field kind turns an empty value into none, where a plain optional string would keep
// it as ''. Only a truly empty value counts: `query=+` decodes to one space and stays.
struct SearchParams {
    std::optional<std::string> query;
    static constexpr std::array fields{
        FormField<SearchParams>{"query", &SearchParams::query, FieldKind::OptionalTextBlankAsNone},
    };
};
// An optional bool is strict: it takes the words true and false, refuses 1, and is none when the
// key is absent. Compare the plain bool in RegistrationToggleInput.
struct EditTitleQuery {
    std::optional<bool> edit_title;
    static constexpr std::array fields{FormField<EditTitleQuery>{"edit_title", &EditTitleQuery::edit_title}};
};
// A plain string is a required field, so leaving out the key is an error and not an empty value.
struct TaskStatusQuery {
    std::string task_id;
    static constexpr std::array fields{FormField<TaskStatusQuery>{"task_id", &TaskStatusQuery::task_id}};
};

// Email and password must be present but may be empty: `email=&password=` is accepted, while a
// body without the email key is refused.
struct SignInParams {
    std::string email;
    std::string password;
    std::optional<std::string> remember_me;
    static constexpr std::array fields{
        FormField<SignInParams>{"email", &SignInParams::email},
        FormField<SignInParams>{"password", &SignInParams::password},
        FormField<SignInParams>{"remember_me", &SignInParams::remember_me},
    };
};
// A plain bool follows checkbox rules. Browsers leave an unchecked box out of the form, so an
// absent key means false instead of a missing field; `on` gives true, and `yes` gives false
// without an error.
struct RegistrationToggleInput {
    bool registration_open = false;
    static constexpr std::array fields{
        FormField<RegistrationToggleInput>{"registration_open", &RegistrationToggleInput::registration_open}};
};
// The 32-bit width sets the accepted range: 4294967295 is read and 4294967296 is refused as too
// large, although it would fit the 64-bit page fields above.
struct ModelSettingsInput {
    std::string query_model;
    std::optional<std::uint32_t> embedding_dimensions;
    static constexpr std::array fields{
        FormField<ModelSettingsInput>{"query_model", &ModelSettingsInput::query_model},
        FormField<ModelSettingsInput>{"embedding_dimensions", &ModelSettingsInput::embedding_dimensions},
    };
};
struct ScratchpadTitleForm {
    std::string title;
    static constexpr std::array fields{FormField<ScratchpadTitleForm>{"title", &ScratchpadTitleForm::title}};
};
// The list travels as one field whose value is a JSON array of strings, not as a repeated key. It
// is required, so an empty list has to be sent as [] and cannot be expressed by leaving the field
// out.
struct NewChatFromAnswerParams {
    std::string user_query;
    std::vector<std::string> references;
    static constexpr std::array fields{
        FormField<NewChatFromAnswerParams>{"user_query", &NewChatFromAnswerParams::user_query},
        FormField<NewChatFromAnswerParams>{"references", &NewChatFromAnswerParams::references},
    };
};
// A record with a reader of its own.
struct CreateKnowledgeEntityParams {
    std::string name;
    std::vector<std::string> relationship_ids;
    // Takes the decoded pairs in body order and returns at the first one it can't accept, so with
    // several errors the earliest pair decides the text. Unlike the table-driven records, which
    // skip unknown keys such as `extra` on /signin, this reader refuses them.
    static std::expected<CreateKnowledgeEntityParams, std::string> from_form_pairs(const std::vector<FormPair>& pairs) {
        // These names, in this order, appear in the unknown field message, so changing them
        // changes an expected text below.
        static constexpr std::string_view kKeys[] = {"name", "relationship_ids", "relationship_ids[]"};
        CreateKnowledgeEntityParams record;
        // Kept apart from the value, because an empty name still counts as given: it satisfies the
        // required check, and a second name after it is still a duplicate.
        bool has_name = false;
        for (const auto& pair : pairs) {
            if (pair.name == "name") {
                if (has_name) return std::unexpected(duplicate_field("name"));
                record.name = pair.value;
                has_name = true;
            } else if (pair.name == "relationship_ids" || pair.name == "relationship_ids[]") {
                // Both spellings of the key feed one list in body order, and empty values are
                // dropped: a, then b under the bracketed key, then an empty value give [a,b].
                if (!pair.value.empty()) record.relationship_ids.push_back(pair.value);
            } else {
                return std::unexpected(unknown_field(pair.name, kKeys));
            }
        }
        // Can only be decided after the loop, since the name may come last. An unknown or
        // duplicate key is therefore reported before a missing name.
        if (!has_name) return std::unexpected(missing_field("name"));
        return record;
    }
};

// Builds a new router on each call, so a test can add routes or merge another router into its copy
// without affecting the others.
Router form_routes() {
    Router router;
    // The handlers are coroutines that take their extractors by value, so the decoded record lives
    // in the coroutine frame for as long as the handler runs. They capture nothing, which leaves
    // no closure state to outlive.
    router.get("/content", handler([](Query<ContentFilterParams> q) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "category=" + show(q->category) + " page=" + show(q->page));
    }));
    router.get("/knowledge", handler([](Query<KnowledgeFilterParams> q) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok,
                                 "entity_type=" + show(q->entity_type) + " content_category=" + show(q->content_category));
    }));
    router.get("/search", handler([](Query<SearchParams> q) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "query=" + show(q->query));
    }));
    router.get("/modal", handler([](Query<EditTitleQuery> q) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "edit_title=" + show(q->edit_title));
    }));
    router.get("/task/status-stream", handler([](Query<TaskStatusQuery> q) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "task_id=" + q->task_id);
    }));
    router.post("/signin", handler([](Form<SignInParams> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok,
                                 "email=" + f->email + " password=" + f->password + " remember_me=" + show(f->remember_me));
    }));
    router.patch("/toggle-registrations", handler([](Form<RegistrationToggleInput> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "open=" + show(f->registration_open));
    }));
    router.patch("/update-model-settings", handler([](Form<ModelSettingsInput> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "dimensions=" + show(f->embedding_dimensions));
    }));
    router.post("/scratchpad", handler([](Form<ScratchpadTitleForm> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "title=" + f->title);
    }));
    // Combines a path parameter with a form body. The reply gives the length of the title instead
    // of the title, which keeps it short when the limit test sends a body of the largest allowed
    // size.
    router.patch("/scratchpad/{id}/auto-save", handler([](Path<std::string> id, Form<ScratchpadTitleForm> f)
                                                             -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, *id + " saved " + std::to_string(f->title.size()));
    }));
    router.post("/initialized-chat", handler([](Form<NewChatFromAnswerParams> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "references=" + show(f->references));
    }));
    router.post("/knowledge-entity", handler([](Form<CreateKnowledgeEntityParams> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "name=" + f->name + " ids=" + show(f->relationship_ids));
    }));
    return router;
}

constexpr const char* kForm = "application/x-www-form-urlencoded";

// Refusals of a query string have status 400 and name the query string in the text, where form
// bodies use 422 and their own prefix. The texts are compared in full, so rewording one breaks
// this test.
TEST(Query, reads_records_and_refuses_with_exact_texts) {
    TestServer server(form_routes());
    TestClient client(server.port());
    struct Case { const char* target; unsigned status; const char* body; };
    // Decoding comes before conversion. `%2B3` becomes +3 and parses as 3, but a raw plus becomes
    // a space, so `+3` is refused as an invalid digit. The largest 64-bit value,
    // 18446744073709551615, is read and one more is too large. An invalid byte such as %FF turns
    // into U+FFFD, written as EF BF BD; that literal is split before the b because a hex escape
    // would otherwise take the b as another digit. Empty segments between ampersands are skipped.
    const Case cases[] = {
        {"/task/status-stream", 400, "Failed to deserialize query string: missing field `task_id`"},
        {"/task/status-stream?task_id=t1&other=x", 200, "task_id=t1"},
        {"/task/status-stream?task_id=a&task_id=b", 400, "Failed to deserialize query string: duplicate field `task_id`"},
        {"/content?page=", 400, "Failed to deserialize query string: page: cannot parse integer from empty string"},
        {"/content?page=%2B3", 200, "category=none page=3"},
        {"/content?page=-1", 400, "Failed to deserialize query string: page: invalid digit found in string"},
        {"/content?page=+3", 400, "Failed to deserialize query string: page: invalid digit found in string"},
        {"/content?page=%2B", 400, "Failed to deserialize query string: page: invalid digit found in string"},
        {"/content?page=18446744073709551615", 200, "category=none page=18446744073709551615"},
        {"/content?page=18446744073709551616", 400,
         "Failed to deserialize query string: page: number too large to fit in target type"},
        {"/content", 200, "category=none page=none"},
        {"/content?category=&page=1", 200, "category='' page=1"},
        {"/knowledge?entity_type=&content_category=Work", 200, "entity_type='' content_category='Work'"},
        {"/search?query=", 200, "query=none"},
        {"/search?query=+", 200, "query=' '"},
        {"/search?query=a%FFb", 200, "query='a\xEF\xBF\xBD" "b'"},
        {"/modal?edit_title=1", 400,
         "Failed to deserialize query string: edit_title: provided string was not `true` or `false`"},
        {"/modal?edit_title=true", 200, "edit_title=true"},
        {"/modal", 200, "edit_title=none"},
        {"/modal?&&edit_title=false&", 200, "edit_title=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // A refusal is plain text whichever route it came from.
        if (c.status != 200) {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

// Separates two kinds of refusal: 415 when the content type is absent or not the form type, and
// 422 when the type fits but the fields don't. An empty body is a valid form with no pairs, so the
// outcome depends on the record: /signin misses its email, /toggle-registrations reads false.
TEST(Form, reads_records_and_refuses_with_exact_texts) {
    TestServer server(form_routes());
    TestClient client(server.port());
    struct Case { verb method; const char* target; const char* content_type; const char* body; unsigned status; const char* answer; };
    const char* k415 = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    // A charset parameter after the type is accepted. A key without an equals sign has an empty
    // value, so `title` alone satisfies the required field. Spaces around the JSON list are
    // tolerated, as the case with a plus on either side shows.
    const Case cases[] = {
        {verb::post, "/signin", kForm, "email=a%40b.c&password=pw&extra=1", 200, "email=a@b.c password=pw remember_me=none"},
        {verb::post, "/signin", kForm, "email=a&email=b&password=pw", 422,
         "Failed to deserialize form body: duplicate field `email`"},
        {verb::post, "/signin", kForm, "password=pw", 422, "Failed to deserialize form body: missing field `email`"},
        {verb::post, "/signin", kForm, "", 422, "Failed to deserialize form body: missing field `email`"},
        {verb::post, "/signin", "application/x-www-form-urlencoded; charset=UTF-8", "email=&password=", 200,
         "email= password= remember_me=none"},
        {verb::post, "/signin", "multipart/form-data; boundary=x", "email=a", 415, k415},
        {verb::post, "/signin", nullptr, "email=a", 415, k415},
        {verb::post, "/signin", "Application/x-www-form-urlencoded", "email=a", 415, k415},
        {verb::patch, "/toggle-registrations", kForm, "", 200, "open=false"},
        {verb::patch, "/toggle-registrations", kForm, "registration_open=on", 200, "open=true"},
        {verb::patch, "/toggle-registrations", kForm, "registration_open=yes", 200, "open=false"},
        {verb::patch, "/update-model-settings", kForm, "query_model=m&embedding_dimensions=", 422,
         "Failed to deserialize form body: embedding_dimensions: cannot parse integer from empty string"},
        {verb::patch, "/update-model-settings", kForm, "query_model=m", 200, "dimensions=none"},
        {verb::patch, "/update-model-settings", kForm, "query_model=m&embedding_dimensions=4294967295", 200,
         "dimensions=4294967295"},
        {verb::patch, "/update-model-settings", kForm, "query_model=m&embedding_dimensions=4294967296", 422,
         "Failed to deserialize form body: embedding_dimensions: number too large to fit in target type"},
        {verb::post, "/scratchpad", kForm, "title=a+b%21", 200, "title=a b!"},
        {verb::post, "/scratchpad", kForm, "title", 200, "title="},
        {verb::post, "/initialized-chat", kForm, "user_query=q&references=%5B%5D", 200, "references=[]"},
        {verb::post, "/initialized-chat", kForm, "user_query=q&references=+%5B%22a%22,%22b%22%5D+", 200,
         "references=[a,b]"},
        {verb::post, "/initialized-chat", kForm, "user_query=q", 422,
         "Failed to deserialize form body: missing field `references`"},
        {verb::post, "/knowledge-entity", kForm, "name=n&relationship_ids=a&relationship_ids%5B%5D=b&relationship_ids=",
         200, "name=n ids=[a,b]"},
        {verb::post, "/knowledge-entity", kForm, "name=n&colour=red", 422,
         "Failed to deserialize form body: unknown field `colour`, expected one of `name`, `relationship_ids`, "
         "`relationship_ids[]`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        std::vector<Header> headers;
        // A null content type means the header is not sent at all, which differs from sending an
        // empty one.
        if (c.content_type) headers.push_back({"Content-Type", c.content_type});
        auto reply = client.send(c.method, c.target, headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
}

// Decoded, the four values are abc, [1,2], [][] and {}: not JSON, a list of numbers, a second
// value after the list, and an object. Only the start of the message is compared, so the detail
// after the field name may vary.
TEST(Form, refuses_bad_json_lists_with_the_field_name_first) {
    TestServer server(form_routes());
    TestClient client(server.port());
    for (const char* references : {"abc", "%5B1%2C2%5D", "%5B%5D%5B%5D", "%7B%7D"}) {
        SCOPED_TRACE(references);
        auto reply = client.send(verb::post, "/initialized-chat", {{"Content-Type", kForm}},
                                 std::string("user_query=q&references=") + references);
        EXPECT_EQ(reply.status, 422u);
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize form body: references: ")) << reply.body;
    }
}

TEST(Form, refuses_bodies_above_the_limit_with_413_and_keeps_serving) {
    TestServer server(form_routes());
    // The key and equals sign take 6 bytes, so subtracting 6 makes the whole body exactly as long
    // as the limit. The limit counts the encoded body, not the decoded title.
    std::string at_limit = "title=" + std::string(kDefaultBodyLimit - 6, 'x');
    {
        // Each block opens its own connection, because a reply with 413 ends the connection it was
        // sent on.
        TestClient client(server.port());
        auto reply = client.send(verb::patch, "/scratchpad/7/auto-save", {{"Content-Type", kForm}}, at_limit);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "7 saved " + std::to_string(kDefaultBodyLimit - 6));
        EXPECT_TRUE(reply.keep_alive);
    }
    {
        TestClient client(server.port());
        // One byte over the limit is enough, which together with the block above pins the
        // boundary: equal passes, greater is refused.
        auto reply = client.send(verb::patch, "/scratchpad/7/auto-save", {{"Content-Type", kForm}}, at_limit + "x");
        EXPECT_EQ(reply.status, 413u);
        EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
        // The connection is given up after the refusal, so leftover body bytes can't be taken for
        // the next request.
        EXPECT_FALSE(reply.keep_alive);
    }
    {
        // Chunked, so the size is only known while reading.
        TestClient client(server.port());
        // Built by hand with Beast to control the framing; 11 is its notation for HTTP/1.1, the
        // version chunked encoding needs.
        beast_http::request<beast_http::string_body> request(verb::post, "/scratchpad", 11);
        request.set(beast_http::field::host, "x");
        request.set(beast_http::field::content_type, kForm);
        request.chunked(true);
        request.body() = at_limit + "xx";
        beast_http::write(client.socket(), request);
        auto reply = client.read();
        EXPECT_EQ(reply.status, 413u);
        EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    }
}

// A limit set on one router stays with its routes after a merge: /small keeps 16 bytes, while
// /scratchpad next to it still takes a longer body.
TEST(Form, sets_body_limits_per_route) {
    Router small;
    small.post("/small", handler([](Form<ScratchpadTitleForm> f) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, f->title);
    }));
    // Set before the merge, while the router holds just the one route it is meant for.
    small.body_limit(16);
    Router app = form_routes();
    app.merge(std::move(small));
    TestServer server(std::move(app));
    TestClient client(server.port());
    // The body is 6 + 10 = 16 bytes and just fits. The next request has one more digit, 17 bytes,
    // and gets 413; the same 17 bytes pass on /scratchpad.
    EXPECT_EQ(client.send(verb::post, "/small", {{"Content-Type", kForm}}, "title=0123456789").status, 200u);
    TestClient other(server.port());
    EXPECT_EQ(other.send(verb::post, "/small", {{"Content-Type", kForm}}, "title=01234567890").status, 413u);
    TestClient third(server.port());
    EXPECT_EQ(third.send(verb::post, "/scratchpad", {{"Content-Type", kForm}}, "title=01234567890").status, 200u);
}

TEST(Form, answers_a_client_that_waits_for_100_continue_only_after_the_check) {
    TestServer server(form_routes());
    TestClient client(server.port());
    // Refused on its content type: no "100 Continue", the body is never asked for.
    client.write(verb::post, "/signin", {{"Content-Type", "text/plain"}, {"Expect", "100-continue"}}, "");
    // The first response read must already be the final one. An interim 100 sent before the
    // content type check would be read here instead and fail the comparison.
    auto refused = client.read();
    EXPECT_EQ(refused.status, 415u);

    TestClient waiting(server.port());
    // Written as raw text so that the head goes out alone. The announced length of 7 matches
    // `title=t`, which is held back until the server asks for it.
    std::string head =
        "POST /scratchpad HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n";
    asio::write(waiting.socket(), asio::buffer(head));
    // Reads the interim response by itself. The body must follow it and not precede it, otherwise
    // the test would not show that the server asks before it waits for the body.
    auto go = waiting.read();
    EXPECT_EQ(go.status, 100u);
    asio::write(waiting.socket(), asio::buffer(std::string_view("title=t")));
    auto reply = waiting.read();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "title=t");
}

// Neither the /ignore handler nor the 404 reply uses the request body. On a reused connection
// those bytes still stand before the next request head, so the server has to get past them or it
// would parse the x's as a request line.
TEST(Form, leaves_an_unread_body_behind_without_breaking_the_next_request) {
    Router app = form_routes();
    app.post("/ignore", answer("ignored"));
    TestServer server(std::move(app));
    TestClient client(server.port());
    EXPECT_EQ(client.send(verb::post, "/ignore", {{"Content-Type", kForm}}, std::string(100'000, 'x')).body, "ignored");
    EXPECT_EQ(client.send(verb::post, "/missing", {{"Content-Type", kForm}}, "a=b").status, 404u);
    // Comes last on the same client: a correct echo here shows that both earlier bodies were
    // consumed to their exact end.
    EXPECT_EQ(client.send(verb::post, "/scratchpad", {{"Content-Type", kForm}}, "title=ok").body, "title=ok");
}

}  // namespace
}  // namespace platform::http::testing
