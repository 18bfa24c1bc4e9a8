/*
 * Downloads model files from a fake hub into a cache folder of the test's own, then checks three
 * things: the result, the files on disk and the list of requests the hub saw. The request list
 * shows what came from the cache and what was fetched, and the disk listing shows whether a failed
 * download left anything. Files are asked for in the order of the source's list, model first,
 * which the tests of failures rely on.
 */
#include "platform/ort/model_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "testing/fake_model_hub.hpp"
#include "tiny_reranker.hpp"

namespace {

using namespace platform::ort;
namespace fs = std::filesystem;

constexpr std::string_view kRepository = "acme/tiny-reranker";

// GoogleTest builds a new fixture for each test, so the hub's request list and the progress text
// start empty. The process id and the test's name in the path keep tests that run side by side out
// of each other's cache.
struct FetchTest : ::testing::Test {
    fs::path cache = fs::temp_directory_path() / ("velka-fetch-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::testing::FakeModelHub hub;
    std::ostringstream progress;

    // Clears what an earlier run that died before its TearDown may have left under the same name.
    void SetUp() override { fs::remove_all(cache); }
    void TearDown() override { fs::remove_all(cache); }

    ModelSource source() const { return {std::string(kRepository), "main", {"onnx/model.onnx", "tokenizer.json"}}; }
    FetchSettings settings(bool show_progress = false) {
        // The progress stream is passed even when drawing is off, so that a test can see that
        // nothing was written to it.
        return {hub.endpoint(), cache, show_progress, &progress};
    }
    fs::path folder() const { return model_directory(source(), cache); }
    void serve_both() {
        // The model announces a checksum and the tokenizer does not. In the request lists below
        // the model takes two requests, the hub and then its CDN, and the tokenizer one.
        hub.serve(kRepository, "onnx/model.onnx", ::testing::HubFile::checked(tiny_reranker::read(tiny_reranker::model_file())));
        hub.serve(kRepository, "tokenizer.json", ::testing::HubFile{tiny_reranker::read(tiny_reranker::tokenizer_file()), "", false});
    }
    // Every entry of the model folder, temporary files included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (!fs::exists(cache)) return names;
        // Walks the whole cache but names files relative to the model folder, so a file put
        // elsewhere in the cache would show up under a path with "..".
        for (const auto& e : fs::recursive_directory_iterator(cache))
            if (e.is_regular_file()) names.push_back(fs::relative(e.path(), folder()).string());
        // Directory iteration has no set order; sorting lets tests compare with a fixed list.
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(FetchTest, downloads_every_file_into_the_cache) {
    serve_both();
    auto fetched = fetch_model_files(source(), settings());
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(*fetched, folder());
    EXPECT_EQ(entries(), (std::vector<std::string>{"onnx/model.onnx", "tokenizer.json"}));
    EXPECT_EQ(tiny_reranker::read(folder() / "onnx/model.onnx"), tiny_reranker::read(tiny_reranker::model_file()));
    // The model comes over the hub's redirect to its CDN, as the real hub sends large files.
    EXPECT_EQ(hub.requests(), (std::vector<std::string>{"/acme/tiny-reranker/resolve/main/onnx/model.onnx",
                                                         "/cdn/acme/tiny-reranker/resolve/main/onnx/model.onnx",
                                                         "/acme/tiny-reranker/resolve/main/tokenizer.json"}));
    EXPECT_TRUE(progress.str().empty());
}

TEST_F(FetchTest, files_in_the_cache_are_not_fetched_again) {
    serve_both();
    ASSERT_TRUE(fetch_model_files(source(), settings()));
    ASSERT_TRUE(fetch_model_files(source(), settings()));
    // Two requests for the model and one for the tokenizer, all from the first call; the second
    // adds none.
    EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(FetchTest, a_cut_off_download_leaves_no_file) {
    serve_both();
    auto cut = ::testing::HubFile::checked(tiny_reranker::read(tiny_reranker::model_file()));
    cut.cut_short = true;
    // Takes the place of the whole model that serve_both put under this name.
    hub.serve(kRepository, "onnx/model.onnx", cut);
    auto fetched = fetch_model_files(source(), settings());
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message.find("onnx/model.onnx"), std::string::npos) << fetched.error().message;
    // Empty means more than no model: no temporary file remains, and the tokenizer, next in the
    // list, was not stored either.
    EXPECT_TRUE(entries().empty());
}

// The checksum is the one the hub's redirect announces in X-Linked-Etag; the CDN's ETag, a digest
// of its own choosing, never decides. Without an announced checksum only the size is checked.
TEST_F(FetchTest, the_checksum_is_taken_from_the_redirect_that_announced_it) {
    const auto model = tiny_reranker::read(tiny_reranker::model_file());
    const auto right = ::testing::sha256_hex(model);
    auto right_in_capitals = right;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::ranges::transform(right_in_capitals, right_in_capitals.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto wrong = ::testing::sha256_hex("something else");
    // linked is the checksum the redirect announces and cdn_etag what the CDN sends. error is null
    // just for the cases that are kept, where it is not read.
    struct Case { const char* name; std::string linked; std::string cdn_etag; bool cut_short; bool kept; const char* error; };
    const Case cases[] = {
        {"right linked, CDN ETag of another hash", right, ::testing::sha256_hex("cdn"), false, true, nullptr},
        {"right linked in capitals", right_in_capitals, "", false, true, nullptr},
        {"wrong linked, no CDN ETag", wrong, "", false, false, "Checksum mismatch"},
        {"wrong linked, CDN ETag of the true hash", wrong, right, false, false, "Checksum mismatch"},
        {"none announced, whole", "", ::testing::sha256_hex("cdn"), false, true, nullptr},
        {"none announced, cut short", "", "", true, false, "onnx/model.onnx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a model kept by one case would be found in the cache by the next, and its
        // checksum would never be tried.
        fs::remove_all(cache);
        serve_both();
        hub.serve(kRepository, "onnx/model.onnx", ::testing::HubFile{model, c.linked, c.cut_short, c.cdn_etag});
        auto fetched = fetch_model_files(source(), settings());
        if (c.kept) {
            ASSERT_TRUE(fetched) << fetched.error().message;
            EXPECT_EQ(tiny_reranker::read(folder() / "onnx/model.onnx"), model);
            continue;
        }
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().message.find(c.error), std::string::npos) << fetched.error().message;
        // A mismatch must name the announced checksum; the cut-short case has none to name.
        if (!c.linked.empty()) EXPECT_NE(fetched.error().message.find(c.linked), std::string::npos) << fetched.error().message;
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(FetchTest, a_file_the_hub_does_not_have_is_an_error_and_later_files_wait) {
    // Only the second file is served, so the first one asked for fails. The empty listing then
    // shows that the tokenizer was not stored, though the hub had it.
    hub.serve(kRepository, "tokenizer.json", ::testing::HubFile::checked("{}"));
    auto fetched = fetch_model_files(source(), settings());
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message.find("the hub answered 404"), std::string::npos) << fetched.error().message;
    EXPECT_TRUE(entries().empty());
}

TEST_F(FetchTest, a_partly_filled_cache_fetches_only_what_is_missing) {
    serve_both();
    fs::create_directories(folder());
    { std::ofstream(folder() / "tokenizer.json") << tiny_reranker::read(tiny_reranker::tokenizer_file()); }
    // The tokenizer written by hand counts as present, so only the model's two requests follow.
    ASSERT_TRUE(fetch_model_files(source(), settings()));
    EXPECT_EQ(hub.requests(), (std::vector<std::string>{"/acme/tiny-reranker/resolve/main/onnx/model.onnx",
                                                         "/cdn/acme/tiny-reranker/resolve/main/onnx/model.onnx"}));
}

TEST_F(FetchTest, progress_is_drawn_when_asked_for) {
    serve_both();
    ASSERT_TRUE(fetch_model_files(source(), settings(true)));
    auto drawn = progress.str();
    // The carriage return redraws the bar on one line, and thirty marks up to the bracket are a
    // full bar.
    EXPECT_NE(drawn.find("\ronnx/model.onnx ["), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(std::string(30, '#') + "]"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("tokenizer.json"), std::string::npos);
}

TEST_F(FetchTest, names_that_would_leave_the_cache_are_refused) {
    auto bad = source();
    bad.files = {"../escape.onnx"};
    auto fetched = fetch_model_files(bad, settings());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "Invalid model file name \"../escape.onnx\"");
    // The name is refused before anything is asked of the hub.
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
