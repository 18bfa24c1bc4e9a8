// The scratchpad pages on the real engine: listing, editor, auto-save, title, creation, deletion,
// archive, restore and ingestion; another user's ids answer 401, unknown ones 404.

#include <gtest/gtest.h>

#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/scratchpad.hpp"
#include "routes/signed_in_pages.hpp"

namespace html_router::testing {
namespace {

using common::storage::types::IngestionPayload;
using common::storage::types::IngestionTask;
using common::storage::types::Scratchpad;
using common::storage::types::TaskState;
using platform::http::beast_http::verb;

const std::string kFormType = "application/x-www-form-urlencoded";

// Hides the base class's send with one that adds the form header. Tests store a scratchpad
// directly, act on it through a route, then use reload or tasks to see what the database holds.
// The cookie mine_ acts for user "u1", so records of "u2" stand for someone else's.
class ScratchpadPages : public SignedInPages {
protected:
    // Bodies go as URL-encoded forms.
    Reply send(verb method, const std::string& target, const std::string& cookie, std::vector<Header> extra = {},
               std::string body = {}) {
        // A patch is marked as a form even with an empty body, while a post without a body, such
        // as archive or ingest, goes without the header.
        if (!body.empty() || method == verb::patch) extra.push_back({"Content-Type", kFormType});
        return SignedInPages::send(method, target, cookie, std::move(extra), std::move(body));
    }

    // The returned pad is the state before any request; use reload to see later changes.
    Scratchpad stored(std::string user_id, std::string title, std::string content = "") {
        auto pad = Scratchpad::make(std::move(user_id), std::move(title));
        pad.content = std::move(content);
        EXPECT_TRUE(run(db().store_item(pad)));
        return pad;
    }
    Scratchpad reload(const Scratchpad& pad) {
        // Looks up with the pad's own user id, so a scratchpad of "u2" can be read back after "u1"
        // was refused.
        auto loaded = run(Scratchpad::get_by_id(pad.id, pad.user_id, db()));
        EXPECT_TRUE(loaded) << loaded.error().debug();
        // After a failed load the test goes on with an empty scratchpad instead of reading a
        // missing value.
        return loaded ? *loaded : Scratchpad{};
    }
    // Reads the tasks of all users, so an empty result means that nobody got one.
    std::vector<IngestionTask> tasks() { return rows<IngestionTask>("SELECT * FROM ingestion_task;"); }
};

TEST_F(ScratchpadPages, the_listing_is_the_whole_page_or_its_block_by_the_htmx_headers) {
    auto whole = send(verb::get, "/scratchpad", mine_);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(contains(whole.body, "<title>Velka - Scratchpad</title>"));
    EXPECT_TRUE(contains(whole.body, "No scratchpads yet"));
    EXPECT_FALSE(contains(whole.body, "Archived Scratchpads"));
    // The header's presence decides, not its value: even "false" gets the block alone.
    auto block = send(verb::get, "/scratchpad", mine_, {{"HX-Request", "false"}});
    EXPECT_FALSE(contains(block.body, "<title>"));
    EXPECT_TRUE(contains(block.body, "id=\"main_section\""));
    // A boosted request replaces the whole page, so it gets the full document although it also
    // carries HX-Request.
    auto boosted = send(verb::get, "/scratchpad", mine_, {{"HX-Request", "true"}, {"HX-Boosted", "true"}});
    EXPECT_TRUE(contains(boosted.body, "<title>"));
}

TEST_F(ScratchpadPages, cards_cut_content_at_100_characters_and_list_only_the_users_own) {
    // One character over the limit and exactly on it: the first is cut to 100 and gets dots, the
    // second stays whole.
    stored("u1", "Long", std::string(101, 'a'));
    stored("u1", "Exact", std::string(100, 'b'));
    stored("u2", "Theirs");
    auto page = send(verb::get, "/scratchpad", mine_);
    EXPECT_TRUE(contains(page.body, std::string(100, 'a') + "..."));
    EXPECT_FALSE(contains(page.body, std::string(101, 'a')));
    // The closing tag right after the last "b" shows that no dots were added.
    EXPECT_TRUE(contains(page.body, std::string(100, 'b') + "</p>"));
    EXPECT_FALSE(contains(page.body, "Theirs"));
}

TEST_F(ScratchpadPages, creating_stores_the_title_as_sent_and_opens_its_editor) {
    // In a form "+" stands for a space, so the title arrives as " Plans " and must keep both
    // spaces.
    auto reply = send(verb::post, "/scratchpad", mine_, {{"HX-Request", "true"}}, "title=+Plans+");
    EXPECT_EQ(reply.status, 200u);
    auto pads = run(Scratchpad::get_by_user("u1", db()));
    ASSERT_TRUE(pads);
    ASSERT_EQ(pads->size(), 1u);
    EXPECT_EQ((*pads)[0].title, " Plans ");
    EXPECT_TRUE(contains(reply.body, "hx-get=\"/scratchpad/" + (*pads)[0].id + "/modal\" hx-trigger=\"load\""));
    // Only the reply to the creation may carry the load trigger; otherwise each visit to the
    // listing would open an editor.
    EXPECT_FALSE(contains(send(verb::get, "/scratchpad", mine_).body, "hx-trigger=\"load\""));
}

TEST_F(ScratchpadPages, the_editor_opens_for_the_owner_only) {
    auto pad = stored("u1", "Mine", "secret words");
    auto editor = send(verb::get, "/scratchpad/" + pad.id + "/modal?edit_title=true", mine_);
    EXPECT_EQ(editor.status, 200u);
    EXPECT_TRUE(contains(editor.body, "secret words"));
    auto denied = send(verb::get, "/scratchpad/" + pad.id + "/modal", theirs_);
    EXPECT_EQ(denied.status, 401u);
    EXPECT_FALSE(contains(denied.body, "secret words"));
    EXPECT_EQ(send(verb::get, "/scratchpad/none/modal", mine_).status, 404u);
    // An empty value is a bad request and is not read as false.
    EXPECT_EQ(send(verb::get, "/scratchpad/" + pad.id + "/modal?edit_title=", mine_).status, 400u);
}

TEST_F(ScratchpadPages, auto_save_stores_the_content_and_answers_the_saved_time) {
    auto pad = stored("u1", "Mine");
    auto reply = send(verb::patch, "/scratchpad/" + pad.id + "/auto-save", mine_, {}, "content=new+text");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    auto saved = reload(pad);
    EXPECT_EQ(saved.content, "new text");
    // The start and the end of the JSON are checked apart because the time between them differs on
    // each run. The end shows that the time is given in UTC.
    EXPECT_TRUE(contains(reply.body, R"({"success":true,"last_saved_at_display":")"));
    EXPECT_TRUE(contains(reply.body, "+00:00\"}"));
}

// The editor must not report the typing as saved: the page and the toast say why it was not.
TEST_F(ScratchpadPages, auto_save_of_an_archived_scratchpad_is_refused_and_keeps_its_content) {
    auto pad = stored("u1", "Mine", "kept");
    ASSERT_TRUE(run(Scratchpad::archive(pad.id, "u1", false, db())));
    // Read after archiving, so the last check compares the save time with the one just before the
    // refused saves.
    auto archived = reload(pad);
    const std::string target = "/scratchpad/" + pad.id + "/auto-save";
    auto page = send(verb::patch, target, mine_, {}, "content=lost");
    EXPECT_EQ(page.status, 400u);
    EXPECT_TRUE(contains(page.body, "Cannot save an archived scratchpad; restore it first"));
    EXPECT_FALSE(contains(page.body, "\"success\""));
    auto htmx = send(verb::patch, target, mine_, {{"HX-Request", "true"}}, "content=lost");
    // An htmx request gets 204 in place of the 400 page: htmx swaps nothing on 204, so the editor
    // and the typed text stay, and the reason travels in the toast header.
    EXPECT_EQ(htmx.status, 204u);
    EXPECT_EQ(htmx.header("HX-Trigger"),
              R"({"toast":{"title":"Bad Request","description":"Cannot save an archived scratchpad; restore it first","type":"error"}})");
    auto after = reload(pad);
    EXPECT_EQ(after.content, "kept");
    EXPECT_EQ(after.last_saved_at, archived.last_saved_at);
}

TEST_F(ScratchpadPages, another_users_scratchpad_is_refused_on_every_change_and_stays) {
    auto pad = stored("u2", "Theirs", "theirs");
    const std::string base = "/scratchpad/" + pad.id;
    EXPECT_EQ(send(verb::patch, base + "/auto-save", mine_, {}, "content=x").status, 401u);
    EXPECT_EQ(send(verb::patch, base + "/title", mine_, {}, "title=x").status, 401u);
    EXPECT_EQ(send(verb::post, base + "/archive", mine_).status, 401u);
    EXPECT_EQ(send(verb::post, base + "/ingest", mine_).status, 401u);
    EXPECT_EQ(send(verb::delete_, base, mine_).status, 401u);
    // A 401 alone does not prove that nothing was written, so the stored record and the task table
    // are checked too.
    auto after = reload(pad);
    EXPECT_EQ(after.content, "theirs");
    EXPECT_EQ(after.title, "Theirs");
    EXPECT_FALSE(after.is_archived);
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(send(verb::post, "/scratchpad/none/restore", mine_).status, 404u);
}

TEST_F(ScratchpadPages, a_title_change_answers_the_editor_with_the_new_title) {
    auto pad = stored("u1", "Old");
    // The form value decodes to "New <b>". It is stored as typed and escaped only when written
    // into the page.
    auto reply = send(verb::patch, "/scratchpad/" + pad.id + "/title", mine_, {}, "title=New+%3Cb%3E");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(contains(reply.body, "New &lt;b&gt;"));
    EXPECT_EQ(reload(pad).title, "New <b>");
}

TEST_F(ScratchpadPages, archive_and_restore_move_the_scratchpad_and_raise_their_toasts) {
    auto pad = stored("u1", "Movable");
    auto archived = send(verb::post, "/scratchpad/" + pad.id + "/archive", mine_, {{"HX-Request", "true"}});
    EXPECT_EQ(archived.status, 200u);
    // The toast is checked by the length of its header, so a new wording of another length needs a
    // new number here and in the restore check below.
    EXPECT_EQ(archived.header("HX-Trigger").size(), 119u);
    EXPECT_TRUE(contains(archived.body, "Archived Scratchpads"));
    EXPECT_TRUE(reload(pad).is_archived);
    auto restored = send(verb::post, "/scratchpad/" + pad.id + "/restore", mine_, {{"HX-Request", "true"}});
    EXPECT_EQ(restored.header("HX-Trigger").size(), 115u);
    // This was the user's only archived scratchpad, so the whole section goes once it is restored.
    EXPECT_FALSE(contains(restored.body, "Archived Scratchpads"));
    EXPECT_FALSE(reload(pad).is_archived);
}

TEST_F(ScratchpadPages, ingesting_queues_one_text_task_and_archives_the_scratchpad) {
    // The spaces and line breaks around the text must reach the task unchanged.
    auto pad = stored("u1", "Plans", "\n  the plan  \n");
    auto reply = send(verb::post, "/scratchpad/" + pad.id + "/ingest", mine_, {{"HX-Request", "true"}});
    EXPECT_EQ(reply.status, 200u);
    // The title stands in quotes within the description, so those quotes are escaped in the JSON.
    EXPECT_EQ(reply.header("HX-Trigger"),
              R"({"toast":{"title":"Ingestion queued","description":"\"Plans\" archived and added to the ingestion queue.","type":"success"}})");
    auto queued = tasks();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].state, TaskState::Pending);
    const auto* text = std::get_if<IngestionPayload::Text>(&queued[0].content.value);
    // The pointer is null when the task holds another kind of payload, so the test must stop here
    // before reading through it.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "\n  the plan  \n");
    EXPECT_EQ(text->context, "Scratchpad: Plans");
    EXPECT_EQ(text->category, "scratchpad");
    auto after = reload(pad);
    EXPECT_TRUE(after.is_archived);
    ASSERT_TRUE(after.ingested_at.has_value());
    // Ingesting archives in the same step, so both times are one and the same instant.
    EXPECT_EQ(after.archived_at, after.ingested_at);
}

// An auto-save sent together with the ingest: the task carries exactly the archived text, which
// holds the save when it was answered as saved; a save after the ingest is refused.
TEST_F(ScratchpadPages, an_auto_save_racing_an_ingest_is_in_the_queued_text_or_refused) {
    // Either request may win, so the test runs many rounds and accepts both results, as long as
    // the answer, the scratchpad and the task agree.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        auto pad = stored("u1", "pad " + std::to_string(round), "before");
        auto typed = "typed" + std::to_string(round);
        // Two clients, written to directly: send waits for its answer, which would put the two
        // requests one after the other.
        auto ingest = client();
        auto save = client();
        auto send_ingest = [&] {
            ingest.write(verb::post, "/scratchpad/" + pad.id + "/ingest", {{"Cookie", mine_}, {"HX-Request", "true"}},
                         "");
        };
        auto send_save = [&] {
            save.write(verb::patch, "/scratchpad/" + pad.id + "/auto-save",
                       {{"Cookie", mine_}, {"Content-Type", kFormType}}, "content=" + typed);
        };
        // Even rounds write the ingest first and odd rounds the save, so both orders get a chance
        // to win.
        if (round % 2 == 0) {
            send_ingest();
            send_save();
        } else {
            send_save();
            send_ingest();
        }
        // Read only after both requests are out, so that they can overlap on the server.
        auto ingested = ingest.read();
        auto saved = save.read();
        ASSERT_EQ(ingested.status, 200u);
        auto after = reload(pad);
        ASSERT_TRUE(after.is_archived);
        // Answered as saved means the save came before the ingest, so the archived text is the
        // typed one. Otherwise the ingest came first and the old text stands.
        if (saved.status == 200u) {
            EXPECT_EQ(after.content, typed);
        } else {
            EXPECT_EQ(saved.status, 400u);
            EXPECT_EQ(after.content, "before");
        }
        std::vector<std::string> queued_texts;
        for (const auto& task : tasks()) {
            const auto* text = std::get_if<IngestionPayload::Text>(&task.content.value);
            // Tasks of earlier rounds are still in the table, so the round's own title picks out
            // its task. The context is compared whole, which keeps "pad 1" apart from "pad 10".
            if (text != nullptr && text->context == "Scratchpad: " + pad.title) queued_texts.push_back(text->text);
        }
        // Comparing the whole list proves both that there is exactly one task and that its text is
        // the archived one.
        EXPECT_EQ(queued_texts, std::vector<std::string>{after.content});

        // Whoever won, the scratchpad is archived by now, so this save must be refused and leave
        // the text alone.
        auto late = send(verb::patch, "/scratchpad/" + pad.id + "/auto-save", mine_, {}, "content=late");
        EXPECT_EQ(late.status, 400u);
        EXPECT_EQ(reload(pad).content, after.content);
    }
}

TEST_F(ScratchpadPages, a_blank_scratchpad_is_skipped_and_nothing_changes) {
    // The last character is a no-break space, so blank covers more than the ASCII white space
    // before it.
    auto pad = stored("u1", "Empty", " \t\n\u00a0");
    auto reply = send(verb::post, "/scratchpad/" + pad.id + "/ingest", mine_, {{"HX-Request", "true"}});
    EXPECT_EQ(reply.status, 400u);
    // The reply has no page to show; the toast header alone carries the reason, here as a warning
    // and not an error.
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("HX-Trigger"),
              R"({"toast":{"title":"Ingestion skipped","description":"Cannot ingest an empty scratchpad.","type":"warning"}})");
    EXPECT_TRUE(tasks().empty());
    EXPECT_FALSE(reload(pad).is_archived);
}

TEST_F(ScratchpadPages, a_title_with_a_control_character_leaves_out_the_toast_but_still_queues) {
    // The toast would carry the title in a response header, where the control character 0x7f is
    // not allowed. Losing the message must not lose the task.
    auto pad = stored("u1", "bad\x7f", "text");
    auto reply = send(verb::post, "/scratchpad/" + pad.id + "/ingest", mine_);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.has_header("HX-Trigger"));
    EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(ScratchpadPages, deleting_removes_the_scratchpad) {
    auto pad = stored("u1", "Gone");
    EXPECT_EQ(send(verb::delete_, "/scratchpad/" + pad.id, mine_).status, 200u);
    // Even its former owner now gets the answer for an unknown id.
    EXPECT_EQ(send(verb::get, "/scratchpad/" + pad.id + "/modal", mine_).status, 404u);
}

}  // namespace
}  // namespace html_router::testing
