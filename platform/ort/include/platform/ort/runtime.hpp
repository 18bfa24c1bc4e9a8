#pragma once
// ONNX Runtime loaded at run time: the shared library (dlopen), its API table and the process's
// one environment, and sessions over a model with owned tensors. Every call blocks; callers run
// them on a blocking pool, never on an event loop. A Session may be used by one thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ort/c_api.hpp"

namespace platform::ort {

struct Error {
    std::string message;
    const std::string& display() const { return message; }
};
template <class T>
using Result = std::expected<T, Error>;

inline constexpr const char* kLibraryVariable = "ORT_DYLIB_PATH";

class Runtime {
public:
    // The library stays loaded for the life of the process: unloading a runtime whose thread
    // pools may still be winding down is unsafe. Loading the same path again shares the runtime.
    static Result<std::shared_ptr<const Runtime>> load(const std::string& library_path);
    // The library named by ORT_DYLIB_PATH.
    static Result<std::shared_ptr<const Runtime>> from_environment();

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const c_api::Api& api() const { return api_; }
    std::string version() const { return version_; }
    c_api::OrtEnv* env() const { return env_; }

    // Success for a null status; otherwise its message, and the status is released.
    Result<void> check(c_api::Status status) const;

private:
    Runtime(c_api::Api api, std::string version) : api_(api), version_(std::move(version)) {}
    c_api::Api api_;
    std::string version_;
    c_api::OrtEnv* env_ = nullptr;
};

struct SessionSettings {
    int intra_op_threads = 0;  // 0: the runtime's default
    int inter_op_threads = 0;  // only used in parallel mode; 0: the runtime's default
    bool parallel = false;
    c_api::GraphOptimizationLevel optimization = c_api::kEnableAll;
};

struct TensorShape {
    c_api::ElementType element_type = c_api::kUndefined;
    std::vector<std::int64_t> dimensions;  // -1 for a symbolic dimension
};

// A tensor the runtime made; released with it.
class Tensor {
public:
    Tensor(std::shared_ptr<const Runtime> runtime, c_api::OrtValue* value) : runtime_(std::move(runtime)), value_(value) {}
    Tensor(Tensor&& other) noexcept : runtime_(std::move(other.runtime_)), value_(std::exchange(other.value_, nullptr)) {}
    Tensor& operator=(Tensor&&) = delete;
    ~Tensor();

    Result<TensorShape> shape() const;
    // The elements as floats; fails when the tensor holds another type.
    Result<std::span<const float>> floats() const;

private:
    std::shared_ptr<const Runtime> runtime_;
    c_api::OrtValue* value_;
};

// An int64 input handed to Session::run; the data is borrowed for the call.
struct Int64Input {
    std::string name;
    std::span<const std::int64_t> data;
    std::vector<std::int64_t> shape;
};

class Session {
public:
    static Result<Session> from_file(std::shared_ptr<const Runtime> runtime, const std::string& model_path,
                                     const SessionSettings& settings = {});
    static Result<Session> from_bytes(std::shared_ptr<const Runtime> runtime, std::span<const std::byte> model,
                                      const SessionSettings& settings = {});

    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }
    Result<TensorShape> input_shape(std::size_t index) const;

    Result<std::vector<Tensor>> run(std::span<const Int64Input> inputs, std::span<const std::string> outputs);

private:
    Session(std::shared_ptr<const Runtime> runtime, c_api::OrtSession* session)
        : runtime_(std::move(runtime)), session_(session) {}
    Result<void> read_names();

    std::shared_ptr<const Runtime> runtime_;
    c_api::OrtSession* session_;
    c_api::OrtMemoryInfo* memory_ = nullptr;
    c_api::OrtRunOptions* run_options_ = nullptr;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

}  // namespace platform::ort
