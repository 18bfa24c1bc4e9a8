/*
 * Seeds one database with the same set of records for two users and renders one user's share of it
 * as comparable text. SetUp starts the application, issues both keys and runs records_of once per
 * user; that function writes each kind in dependency order and returns the ids. Those ids stay in
 * the fixture, so a test can send one user's ids with the other's key. alice_state reads through
 * the ids kept for Alice, so it works only after SetUp has finished, and a test compares its text
 * from before and after a request.
 */
#pragma once
// The whole router of the programs over one database holding two users with records of every
// kind: "alice", whose every text carries kAliceMark, and "bob", who tries her ids. Alice's records
// can be read back as one text, to tell that nothing of hers changed.

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api_app.hpp"
#include "common/storage/store.hpp"
#include "common/storage/types/conversation.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/message.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/scratchpad.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"
#include "testing/fake_model_service.hpp"

namespace api_router::testing {

namespace types = common::storage::types;

// In every text of Alice's records; never in an answer to Bob.
inline constexpr std::string_view kAliceMark = "alice-secret";
// In every text of Bob's records.
inline constexpr std::string_view kBobMark = "bob-own";

// The ids of one user's records, by the names the sweep's targets use ("content", "entity", ...).
using RecordIds = std::map<std::string, std::string, std::less<>>;

class TwoUsers : public ApiApp {
protected:
    ::testing::FakeModelService fake;

    // The fake is a member of this class, so it is already built when gtest calls SetUp and its
    // address can be given out there.
    std::string model_service_url() const override { return fake.base_url(); }

    void SetUp() override {
        ApiApp::SetUp();
        // A fatal assertion inside the base SetUp returns only from that function, so without this
        // check the seeding would go on over a half-started application.
        if (HasFatalFailure()) return;
        alice_key = user_with_key("alice");
        bob_key = user_with_key("bob");
        // The result of statement 0 is checked too, so a statement the database refuses stops the
        // setup before any records are written.
        ASSERT_TRUE(common::storage::types::expect_ok(
            run(db().query("UPDATE type::thing('user', 'alice') SET admin = true;")), 0));
        alice = records_of("alice", std::string(kAliceMark));
        bob = records_of("bob", std::string(kBobMark));
    }

    // One record of every kind for the user, each text carrying the mark and the word "zebracorn"
    // (a word a search can find).
    RecordIds records_of(const std::string& user_id, const std::string& mark) {
        // The file comes first because the content is built from it; chunk, entities and edge then
        // take the content's id, and the messages take the conversation's.
        RecordIds ids;
        auto config = app_config();
        // The same string goes into FileInfo as its path, and alice_state later finds the bytes on
        // disk through that field. For Alice it has the form alice/<uuid>/notes.txt.
        std::string location = user_id + "/" + types::new_uuid_v4() + "/notes.txt";
        EXPECT_TRUE(run(common::storage::store::put_bytes_at(location, mark + " file bytes", config)));
        auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        // A digest of its own per user: the column is unique.
        types::FileInfo file{types::new_uuid_v4(), now, now, std::string(64, user_id == "alice" ? 'a' : 'b'),
                             location, mark + " notes.txt", "text/plain", user_id};
        stored(file);
        ids["file"] = file.id;

        auto content = types::TextContent::make(mark + " zebracorn content text", mark + " context",
                                                mark + " category", file, std::nullopt, user_id);
        stored(content);
        ids["content"] = content.id;
        // This entry holds a text, not an id. It is read back from the built record, so it matches
        // what is stored even if make alters its argument.
        ids["category"] = content.category;
        auto chunk = types::TextChunk::make(content.id, mark + " zebracorn chunk",
                                            ::testing::fake_embedding(mark + " chunk", 1536), user_id);
        stored(chunk);
        ids["chunk"] = chunk.id;

        // Two entities are needed because the edge below joins one to the other.
        auto entity = types::KnowledgeEntity::make(content.id, mark + " zebracorn entity",
                                                   mark + " entity description", types::KnowledgeEntityType::Idea,
                                                   std::nullopt, ::testing::fake_embedding(mark + " entity", 1536),
                                                   user_id);
        auto other = types::KnowledgeEntity::make(content.id, mark + " second entity", mark + " second description",
                                                  types::KnowledgeEntityType::Project, std::nullopt,
                                                  ::testing::fake_embedding(mark + " second", 1536), user_id);
        stored(entity);
        stored(other);
        ids["entity"] = entity.id;
        ids["entity2"] = other.id;
        // An edge has its own store call instead of going through stored, and both of its ends
        // must be in the database by then.
        auto edge = types::KnowledgeRelationship::make(entity.id, other.id, user_id, content.id, mark + "-relates");
        EXPECT_TRUE(run(types::KnowledgeRelationship::store_relationship(db(), edge)));
        ids["edge"] = edge.id;

        // The owner is given twice, once inside the payload and once for the task itself; both
        // must name the same user.
        auto task = types::IngestionTask::make(
            types::IngestionPayload{types::IngestionPayload::Text{mark + " task text", mark + " task context",
                                                                  mark + " category", user_id}},
            user_id);
        stored(task);
        ids["task"] = task.id;

        auto conversation = types::Conversation::make(user_id, mark + " conversation");
        stored(conversation);
        ids["conversation"] = conversation.id;
        auto question = types::Message::make(conversation.id, types::MessageRole::User, mark + " question",
                                              std::nullopt);
        stored(question);
        ids["question"] = question.id;
        // The answer lists the entity's id, so the conversation also leads to a knowledge record
        // of the same user.
        auto answer = types::Message::make(conversation.id, types::MessageRole::AI, mark + " answer",
                                           std::vector<std::string>{entity.id});
        stored(answer);
        ids["answer"] = answer.id;

        auto pad = types::Scratchpad::make(user_id, mark + " pad");
        pad.content = mark + " pad notes";
        stored(pad);
        ids["pad"] = pad.id;
        // A second pad covers the archived state. The flag and the time are set together, and the
        // time is copied from updated_at so the record agrees with itself.
        auto archived = types::Scratchpad::make(user_id, mark + " archived pad");
        archived.content = mark + " archived notes";
        archived.is_archived = true;
        archived.archived_at = archived.updated_at;
        stored(archived);
        ids["archived_pad"] = archived.id;
        return ids;
    }

    // Everything stored of Alice's, in one text: her user record, every record she owns, the edges
    // that touch her entities, the messages of her conversation, her stored file's bytes, and the
    // system settings that only an administrator changes.
    std::string alice_state() {
        // ORDER BY id keeps the text equal between two calls when nothing changed. Embeddings are
        // omitted, so a change to an embedding alone does not show. Edges are matched by owner or
        // by either end, so an edge that another user attaches to one of her entities appears as
        // well. Messages are selected by conversation, which also shows one added by somebody
        // else.
        static constexpr std::string_view kAliceRecords =
            "SELECT * FROM user WHERE id = type::thing('user', $user) ORDER BY id;"
            "SELECT * FROM file WHERE user_id = $user ORDER BY id;"
            "SELECT * FROM text_content WHERE user_id = $user ORDER BY id;"
            "SELECT * OMIT embedding FROM text_chunk WHERE user_id = $user ORDER BY id;"
            "SELECT * OMIT embedding FROM knowledge_entity WHERE user_id = $user ORDER BY id;"
            "SELECT * FROM relates_to WHERE metadata.user_id = $user OR in.user_id = $user OR out.user_id = $user "
            "ORDER BY id;"
            "SELECT * FROM ingestion_task WHERE user_id = $user ORDER BY id;"
            "SELECT * FROM conversation WHERE user_id = $user ORDER BY id;"
            "SELECT * FROM message WHERE conversation_id = $conversation ORDER BY id;"
            "SELECT * FROM scratchpad WHERE user_id = $user ORDER BY id;"
            "SELECT * FROM system_settings ORDER BY id;";
        // Must equal the number of statements above: a smaller number would silently leave the
        // last tables out of the comparison.
        static constexpr std::size_t kStatements = 11;
        platform::surreal::Object params{{"user", std::string("alice")}, {"conversation", alice.at("conversation")}};
        auto answer = run(db().query(kAliceRecords, std::move(params)));
        std::string state;
        for (std::size_t i = 0; i < kStatements; ++i) {
            auto rows = types::statement_value(answer, i);
            if (!rows) {
                // The loop goes on after a failed statement, so one run reports every table that
                // could not be read.
                ADD_FAILURE() << rows.error().debug();
                continue;
            }
            // An empty result counts as a failure, since two empty states would compare equal and
            // prove nothing.
            const auto* list = (*rows)->as_array();
            EXPECT_TRUE(list && !list->empty()) << "statement " << i << " finds none of Alice's records";
            state += platform::surreal::to_surql(**rows) + "\n";
        }
        // The lookup can fail or find no record, hence the two tests. In either case no bytes are
        // added, so the text differs from one taken while the file was there.
        auto file = run(db().get_item<types::FileInfo>(alice.at("file")));
        if (file && *file) {
            auto path = common::storage::store::disk_path_for((*file)->path, app_config());
            std::ifstream in(path.value(), std::ios::binary);
            state += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return state;
    }

    template <class T>
    void stored(T record) {
        // The record arrives as a copy that can be moved from, because callers still read its id
        // after the call.
        auto written = run(db().store_item(std::move(record)));
        EXPECT_TRUE(written) << written.error().debug();
    }

    std::string alice_key;
    std::string bob_key;
    RecordIds alice;
    RecordIds bob;
};

}  // namespace api_router::testing
