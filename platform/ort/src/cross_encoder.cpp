/*
 * Scores documents against a query with an ONNX model. open checks that the model's inputs and
 * outputs are ones this code can serve; rerank calls score, which encodes one batch at a time into
 * batch_ and passes it to score_encoded to run the session. batch_ and inputs_ are overwritten by
 * each batch, which is why calls on one object must not overlap.
 */
#include "platform/ort/cross_encoder.hpp"

#include <algorithm>

namespace platform::ort {

namespace {

constexpr std::string_view kInputIds = "input_ids";
constexpr std::string_view kAttentionMask = "attention_mask";
constexpr std::string_view kTokenTypeIds = "token_type_ids";

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

Result<CrossEncoder> CrossEncoder::open(std::shared_ptr<const Runtime> runtime, const std::filesystem::path& model_file,
                                        const std::filesystem::path& tokenizer_file, const CrossEncoderOptions& options) {
    auto tokenizer = Tokenizer::from_file(tokenizer_file.string());
    if (!tokenizer) return std::unexpected(tokenizer.error());
    // The limit has to be set before the tokenizer is moved into the CrossEncoder, which only
    // exposes it as const.
    tokenizer->set_max_length(options.max_length);
    auto session = Session::from_file(std::move(runtime), model_file.string(), options.session);
    if (!session) return std::unexpected(Error{"Failed to load the model " + model_file.string() + ": " + session.error().message});
    const auto& inputs = session->input_names();
    if (!has(inputs, kInputIds) || !has(inputs, kAttentionMask))
        return std::unexpected(Error{"The model " + model_file.string() + " takes no input_ids and attention_mask"});
    // An input that score_encoded does not fill would make each run fail, so such a model is
    // refused at opening. token_type_ids is optional.
    for (const auto& name : inputs)
        if (name != kInputIds && name != kAttentionMask && name != kTokenTypeIds)
            return std::unexpected(Error{"The model " + model_file.string() + " takes an unknown input \"" + name + "\""});
    if (session->output_names().empty())
        return std::unexpected(Error{"The model " + model_file.string() + " has no output"});
    // Cross-encoders name their scores "logits"; otherwise the first output holds them.
    auto output = has(session->output_names(), "logits") ? std::string("logits") : session->output_names().front();
    // inputs refers to a vector inside the session, so it is read before the session is moved
    // from.
    bool type_ids = has(inputs, kTokenTypeIds);
    return CrossEncoder(std::move(*session), std::move(*tokenizer), options, type_ids, std::move(output));
}

// The batch's three vectors are expected to hold rows * columns values each, since that is the
// shape given to the runtime.
Result<std::vector<float>> CrossEncoder::score_encoded(const EncodedBatch& batch) {
    // Returning here also keeps the modulo and division by rows below from dividing by zero.
    if (batch.rows == 0) return std::vector<float>{};
    // The inputs are kept across calls, so that their names and shapes are allocated once.
    if (inputs_.empty()) {
        inputs_.push_back({std::string(kInputIds), {}, {}});
        inputs_.push_back({std::string(kAttentionMask), {}, {}});
        if (wants_type_ids_) inputs_.push_back({std::string(kTokenTypeIds), {}, {}});
    }
    // The indexes follow the push order above. The spans only borrow the batch, whose buffers may
    // have moved since the last call, so they are set again each time.
    inputs_[0].data = batch.ids;
    inputs_[1].data = batch.attention_mask;
    if (wants_type_ids_) inputs_[2].data = batch.type_ids;
    for (auto& input : inputs_)
        input.shape.assign({static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.columns)});
    auto outputs = session_.run(inputs_, std::span<const std::string>(&output_, 1));
    if (!outputs) return std::unexpected(outputs.error());
    // values points into the tensor held by outputs, so outputs must live until the scores are
    // copied.
    auto values = outputs->front().floats();
    if (!values) return std::unexpected(values.error());
    // [rows, 1] or [rows]: the first value of each row is its score.
    if (values->empty() || values->size() % batch.rows != 0)
        return std::unexpected(Error{"The model's output does not hold one score per pair"});
    // Four rows with 4 values give a stride of 1; with 8 values the stride is 2 and the values at
    // 0, 2, 4 and 6 are taken.
    const std::size_t stride = values->size() / batch.rows;
    std::vector<float> scores;
    scores.reserve(batch.rows);
    for (std::size_t row = 0; row < batch.rows; ++row) scores.push_back((*values)[row * stride]);
    return scores;
}

Result<std::vector<float>> CrossEncoder::score(std::string_view query, std::span<const std::string> documents) {
    std::vector<float> scores;
    scores.reserve(documents.size());
    // A batch size of 0 would never advance start, so it counts as 1.
    const std::size_t batch_size = std::max<std::size_t>(1, options_.batch_size);
    // With 150 documents and batches of 64, the starts are 0, 64 and 128, and the last batch holds
    // 22. An error in one batch discards the scores of those before it.
    for (std::size_t start = 0; start < documents.size(); start += batch_size) {
        auto encoded =
            tokenizer_.encode_pairs(query, documents.subspan(start, std::min(batch_size, documents.size() - start)), batch_);
        if (!encoded) return std::unexpected(encoded.error());
        auto batch_scores = score_encoded(batch_);
        if (!batch_scores) return std::unexpected(batch_scores.error());
        scores.insert(scores.end(), batch_scores->begin(), batch_scores->end());
    }
    return scores;
}

Result<std::vector<RerankScore>> CrossEncoder::rerank(std::string_view query, std::span<const std::string> documents) {
    auto scores = score(query, documents);
    if (!scores) return std::unexpected(scores.error());
    std::vector<RerankScore> ranked;
    ranked.reserve(scores->size());
    // The index is stored before sorting, as it is the only link back to the caller's list: scores
    // 0.2, 1.5, 0.2 come out as indexes 1, 0, 2.
    for (std::size_t i = 0; i < scores->size(); ++i) ranked.push_back({i, (*scores)[i]});
    std::ranges::stable_sort(ranked, std::greater{}, &RerankScore::score);
    return ranked;
}

}  // namespace platform::ort
