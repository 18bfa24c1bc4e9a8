/*
 * Runs the ONNX Runtime wrapper against the real library and a small model whose scores can be
 * worked out by hand. The tests go from the outside in: loading the library, then the raw C API
 * with its statuses and environments, then sessions opened from a file or from bytes. Tests that
 * expect a run to succeed give the session the same two-row batch and compare the result with
 * tiny_reranker::score_of, which adds up the ids itself. After a run refused for unknown input
 * names, the same check is repeated on the same session, so a failure that left it unusable would
 * show.
 */
#include "platform/ort/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tiny_reranker.hpp"

namespace {

using namespace platform::ort;
namespace c = platform::ort::c_api;

// The length comes from the string's size and not from a terminator, so the zero bytes of a binary
// model file are copied too.
std::vector<std::byte> bytes_of(const std::string& text) {
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// Two pairs of three tokens; the second pair's last position is padding.
struct TwoRows {
    // Row by row: 5, 8, 2 and then 12, 11, 1. The mask has the same layout, so its only 0 falls on
    // the 1 that ends the second row.
    std::vector<std::int64_t> ids{5, 8, 2, 12, 11, 1};
    std::vector<std::int64_t> mask{1, 1, 1, 1, 1, 0};
    std::vector<std::int64_t> shape{2, 3};
    // The names must be the model's own; tests that expect a refusal change them in the returned
    // list.
    std::vector<Int64Input> inputs() const { return {{"input_ids", ids, shape}, {"attention_mask", mask, shape}}; }
};

// An ASSERT_ that fails here leaves only this helper, and the calling test goes on with its next
// line. The expected scores are (5 + 8 + 2) / 4 = 3.75 and (12 + 11) / 4 = 5.75.
void expect_two_row_scores(Session& session) {
    TwoRows rows;
    std::vector<std::string> outputs{"logits"};
    auto ran = session.run(rows.inputs(), outputs);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(ran->size(), 1u);
    auto shape = ran->front().shape();
    ASSERT_TRUE(shape) << shape.error().message;
    EXPECT_EQ(shape->element_type, c::kFloat);
    // One score for each row, in a second dimension of size 1, so the flat list of floats below
    // has 2 values.
    EXPECT_EQ(shape->dimensions, (std::vector<std::int64_t>{2, 1}));
    auto values = ran->front().floats();
    ASSERT_TRUE(values) << values.error().message;
    ASSERT_EQ(values->size(), 2u);
    EXPECT_FLOAT_EQ((*values)[0], tiny_reranker::score_of({5, 8, 2}));
    // The padding id 1 must not count: with the mask ignored the score would be 24 / 4 = 6 and not
    // 5.75.
    EXPECT_FLOAT_EQ((*values)[1], tiny_reranker::score_of({12, 11}));
}

TEST(OrtRuntime, loads_the_packaged_library_and_reports_its_version) {
    auto runtime = tiny_reranker::runtime();
    ASSERT_TRUE(runtime);
    // An exact match, so packaging another release of the library means changing this string too.
    EXPECT_EQ(runtime->version(), "1.31.1");
    EXPECT_NE(runtime->env(), nullptr);
}

TEST(OrtRuntime, loading_the_same_path_again_shares_the_runtime) {
    auto first = tiny_reranker::runtime();
    auto second = tiny_reranker::runtime();
    // Both handles are still held here, so equal addresses mean one shared object and not a freed
    // address used again.
    EXPECT_EQ(first.get(), second.get());
}

TEST(OrtRuntime, a_missing_library_is_a_clear_error) {
    auto loaded = Runtime::load("/nonexistent/libonnxruntime.so");
    ASSERT_FALSE(loaded);
    // Only the opening of the message is compared, which leaves the wording after the path free.
    EXPECT_NE(loaded.error().message.find("Failed to load ONNX Runtime from /nonexistent/libonnxruntime.so"),
              std::string::npos);
}

TEST(OrtRuntime, a_library_without_the_api_base_is_refused) {
    // The C maths library is a real shared library that opens without trouble, so the refusal has
    // to come from looking up the entry point and not from loading.
    auto loaded = Runtime::load("libm.so.6");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "libm.so.6 has no OrtGetApiBase");
}

TEST(OrtRuntime, from_environment_needs_the_library_variable) {
    const char* saved = std::getenv(kLibraryVariable);
    // Copied before the variable is changed, because the pointer from getenv may no longer be
    // valid after unsetenv or setenv.
    std::string keep = saved ? saved : "";
    ::unsetenv(kLibraryVariable);
    auto unset = Runtime::from_environment();
    ::setenv(kLibraryVariable, VELKA_ORT_LIBRARY, 1);
    auto set = Runtime::from_environment();
    // The old state is put back before the first ASSERT_, which would otherwise return early and
    // leave the changed variable to later tests. A variable that was unset is unset again, not set
    // to an empty string.
    if (saved) ::setenv(kLibraryVariable, keep.c_str(), 1); else ::unsetenv(kLibraryVariable);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message, "ORT_DYLIB_PATH is not set: no ONNX Runtime library found");
    ASSERT_TRUE(set) << set.error().message;
}

TEST(OrtApi, statuses_carry_their_code_and_message_and_are_released) {
    auto runtime = tiny_reranker::runtime();
    const auto& api = runtime->api();
    c::OrtStatus* status = api.CreateStatus(c::kInvalidArgument, "bad shape");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(api.GetErrorCode(status), c::kInvalidArgument);
    EXPECT_STREQ(api.GetErrorMessage(status), "bad shape");
    api.ReleaseStatus(status);
    auto checked = runtime->check(api.CreateStatus(c::kFail, "it failed"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "it failed");
    // In the C API a null status means success, so check must accept it.
    EXPECT_TRUE(runtime->check(nullptr));
}

TEST(OrtApi, an_environment_is_created_and_released) {
    auto runtime = tiny_reranker::runtime();
    c::OrtEnv* env = nullptr;
    // env starts as null, so the assertion after the call shows that CreateEnv really wrote a
    // handle to it.
    ASSERT_TRUE(runtime->check(runtime->api().CreateEnv(c::kError, "second", &env)));
    ASSERT_NE(env, nullptr);
    runtime->api().ReleaseEnv(env);
}

TEST(OrtSession, a_session_from_a_file_names_its_inputs_and_outputs) {
    auto session = Session::from_file(tiny_reranker::runtime(), tiny_reranker::model_file().string());
    ASSERT_TRUE(session) << session.error().message;
    // The comparison covers the order as well: input_shape(0) belongs to input_ids and
    // input_shape(1) to attention_mask.
    EXPECT_EQ(session->input_names(), (std::vector<std::string>{"input_ids", "attention_mask"}));
    EXPECT_EQ(session->output_names(), (std::vector<std::string>{"logits"}));
}

TEST(OrtSession, a_session_from_bytes_runs_like_one_from_the_file) {
    auto model = bytes_of(tiny_reranker::read(tiny_reranker::model_file()));
    auto session = Session::from_bytes(tiny_reranker::runtime(), model);
    ASSERT_TRUE(session) << session.error().message;
    // Opening the bytes is not enough; the scores show that the same model came out of them.
    expect_two_row_scores(*session);
}

TEST(OrtSession, input_shapes_give_element_type_and_symbolic_dimensions) {
    auto session = Session::from_file(tiny_reranker::runtime(), tiny_reranker::model_file().string());
    ASSERT_TRUE(session);
    for (std::size_t i = 0; i < 2; ++i) {
        auto shape = session->input_shape(i);
        ASSERT_TRUE(shape) << shape.error().message;
        EXPECT_EQ(shape->element_type, c::kInt64);
        // -1 stands for a dimension the model leaves open, here both the number of rows and their
        // length.
        EXPECT_EQ(shape->dimensions, (std::vector<std::int64_t>{-1, -1}));
    }
    // Index 2 is one past the last of the two inputs and must give an error, not a shape.
    EXPECT_FALSE(session->input_shape(2));
}

TEST(OrtSession, runs_give_the_model_scores_under_every_setting) {
    struct Case {
        const char* name;
        SessionSettings settings;
    };
    // Threads, execution order and optimisation level may change how the graph is run but not its
    // scores, so one check serves all five cases.
    const Case cases[] = {
        {"defaults", {}},
        {"one intra-op thread, sequential", {1, 0, false, c::kEnableAll}},
        {"parallel with two inter-op threads", {2, 2, true, c::kEnableBasic}},
        {"optimisation off", {1, 1, false, c::kDisableAll}},
        {"extended optimisation", {1, 1, false, c::kEnableExtended}},
    };
    // Inside the loop c is the case and hides the namespace alias c that the table above uses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = Session::from_file(tiny_reranker::runtime(), tiny_reranker::model_file().string(), c.settings);
        ASSERT_TRUE(session) << session.error().message;
        expect_two_row_scores(*session);
    }
}

TEST(OrtSession, a_missing_model_file_is_an_error) {
    auto session = Session::from_file(tiny_reranker::runtime(), "/nonexistent/model.onnx");
    ASSERT_FALSE(session);
    EXPECT_FALSE(session.error().message.empty());
}

TEST(OrtSession, bytes_that_are_no_model_are_an_error) {
    auto junk = bytes_of("not a model");
    EXPECT_FALSE(Session::from_bytes(tiny_reranker::runtime(), junk));
}

TEST(OrtSession, a_run_with_an_unknown_input_name_fails_and_the_session_stays_usable) {
    auto session = Session::from_file(tiny_reranker::runtime(), tiny_reranker::model_file().string());
    ASSERT_TRUE(session);
    TwoRows rows;
    auto inputs = rows.inputs();
    // The tensor itself stays valid; only its name is one the model does not have, so the name
    // alone causes the failure.
    inputs[1].name = "mask";
    std::vector<std::string> outputs{"logits"};
    auto ran = session->run(inputs, outputs);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message.find("mask"), std::string::npos) << ran.error().message;
    expect_two_row_scores(*session);
}

// More inputs than a run keeps on the stack take the other way through it, which must fail as
// cleanly.
TEST(OrtSession, a_run_with_many_unknown_inputs_fails_and_the_session_stays_usable) {
    auto session = Session::from_file(tiny_reranker::runtime(), tiny_reranker::model_file().string());
    ASSERT_TRUE(session);
    TwoRows rows;
    auto inputs = rows.inputs();
    // A copy to take the extras from while inputs grows. The ten extras repeat input_ids under new
    // names, which makes twelve inputs with the two valid ones in front.
    const auto known = inputs;
    for (int i = 0; i < 10; ++i) {
        inputs.push_back(known[0]);
        inputs.back().name = "extra" + std::to_string(i);
    }
    std::vector<std::string> outputs{"logits"};
    auto ran = session->run(inputs, outputs);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message.find("extra"), std::string::npos) << ran.error().message;
    expect_two_row_scores(*session);
}

TEST(OrtSession, a_tensor_whose_shape_does_not_match_its_data_is_refused) {
    auto session = Session::from_file(tiny_reranker::runtime(), tiny_reranker::model_file().string());
    ASSERT_TRUE(session);
    TwoRows rows;
    auto inputs = rows.inputs();
    // A shape of 2 by 4 needs 8 values, but the data still holds 6.
    inputs[0].shape = {2, 4};
    std::vector<std::string> outputs{"logits"};
    EXPECT_FALSE(session->run(inputs, outputs));
}

}  // namespace
