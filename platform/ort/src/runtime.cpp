/*
 * Wraps the C interface of ONNX Runtime, loaded from a shared library at run time instead of being
 * linked in. A Runtime holds the function table and the environment, and users of the same library
 * path share it. Calls that return a status go through its check method, which turns the status
 * into a Result and frees it. A Session is built from a file or from bytes, reads its input and
 * output names once, and then runs on int64 inputs to give Tensors that own their values.
 */
#include "platform/ort/runtime.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::ort {

namespace {

using namespace c_api;

std::mutex& loads_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<const Runtime>>& loads() {
    // Weak, so the map does not keep a library's environment alive: it is released with the last
    // holder, and a later load makes a new one.
    static std::map<std::string, std::weak_ptr<const Runtime>> m;
    return m;
}

// Releases a runtime object when the scope ends.
template <class T>
struct Releasing {
    // Its address is handed to a C call as the place for the result; if that call fails and leaves
    // it null, nothing is released.
    T* p = nullptr;
    void (*release)(T*) = nullptr;
    ~Releasing() {
        if (p) release(p);
    }
};

}  // namespace

// Takes over the status; null means success. The message lives inside the status, so it is copied
// before the release.
Result<void> Runtime::check(Status status) const {
    if (!status) return {};
    Error error{api_.GetErrorMessage(status)};
    api_.ReleaseStatus(status);
    return std::unexpected(std::move(error));
}

Result<std::shared_ptr<const Runtime>> Runtime::load(const std::string& library_path) {
    // Held for the whole load, so two threads asking for the same path get one environment, not
    // two.
    std::lock_guard lock(loads_mutex());
    // An unknown path gets an empty entry here, and an expired one also locks to null; both go on
    // to load.
    if (auto known = loads()[library_path].lock()) return known;

    // RTLD_LOCAL: the runtime's symbols stay out of the program's namespace.
    void* handle = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected(Error{"Failed to load ONNX Runtime from " + library_path + ": " + (why ? why : "unknown")});
    }
    auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, kGetApiBaseSymbol));
    if (!get_base) return std::unexpected(Error{library_path + " has no " + kGetApiBaseSymbol});
    const OrtApiBase* base = get_base();
    const OrtApi* table = base ? base->GetApi(kApiVersion) : nullptr;
    if (!table) return std::unexpected(Error{"ONNX Runtime at " + library_path + " does not offer API version 1"});

    // Made before the environment because check needs the table. If CreateEnv fails, env_ is not
    // set and the destructor has nothing to release.
    std::shared_ptr<Runtime> runtime(new Runtime(bind(table), base->GetVersionString()));
    OrtEnv* env = nullptr;
    if (auto made = runtime->check(runtime->api_.CreateEnv(kWarning, "velka", &env)); !made)
        return std::unexpected(Error{"Failed to create the ONNX Runtime environment: " + made.error().message});
    runtime->env_ = env;
    // Entered last, so a failed load is not remembered and the next call tries again.
    loads()[library_path] = runtime;
    return runtime;
}

Result<std::shared_ptr<const Runtime>> Runtime::from_environment() {
    const char* path = std::getenv(kLibraryVariable);
    if (!path || !*path)
        return std::unexpected(Error{std::string(kLibraryVariable) + " is not set: no ONNX Runtime library found"});
    return load(path);
}

Runtime::~Runtime() {
    if (env_) api_.ReleaseEnv(env_);
}

Tensor::~Tensor() {
    if (value_) runtime_->api().ReleaseValue(value_);
}

namespace {

// Only borrows info: Tensor::shape releases its own through Releasing, and input_shape leaves it
// to the type info. The count comes first, because GetDimensions writes into a vector of that
// size; a scalar has none.
Result<TensorShape> shape_of(const Runtime& runtime, const OrtTensorTypeAndShapeInfo* info) {
    const auto& api = runtime.api();
    TensorShape shape;
    std::size_t count = 0;
    if (auto r = runtime.check(api.GetTensorElementType(info, &shape.element_type)); !r) return std::unexpected(r.error());
    if (auto r = runtime.check(api.GetDimensionsCount(info, &count)); !r) return std::unexpected(r.error());
    shape.dimensions.resize(count);
    if (auto r = runtime.check(api.GetDimensions(info, shape.dimensions.data(), count)); !r)
        return std::unexpected(r.error());
    return shape;
}

}  // namespace

Result<TensorShape> Tensor::shape() const {
    const auto& api = runtime_->api();
    Releasing<OrtTensorTypeAndShapeInfo> info{nullptr, api.ReleaseTensorTypeAndShapeInfo};
    if (auto r = runtime_->check(api.GetTensorTypeAndShape(value_, &info.p)); !r) return std::unexpected(r.error());
    return shape_of(*runtime_, info.p);
}

// The span points into the tensor's own memory, so it is valid only while this Tensor lives. The
// element type is tested before the cast; a shape of 2 by 3 gives a count of 6.
Result<std::span<const float>> Tensor::floats() const {
    const auto& api = runtime_->api();
    int is_tensor = 0;
    if (auto r = runtime_->check(api.IsTensor(value_, &is_tensor)); !r) return std::unexpected(r.error());
    if (!is_tensor) return std::unexpected(Error{"the output is not a tensor"});
    Releasing<OrtTensorTypeAndShapeInfo> info{nullptr, api.ReleaseTensorTypeAndShapeInfo};
    if (auto r = runtime_->check(api.GetTensorTypeAndShape(value_, &info.p)); !r) return std::unexpected(r.error());
    ElementType type = kUndefined;
    std::size_t count = 0;
    if (auto r = runtime_->check(api.GetTensorElementType(info.p, &type)); !r) return std::unexpected(r.error());
    if (type != kFloat) return std::unexpected(Error{"the output tensor does not hold 32-bit floats"});
    if (auto r = runtime_->check(api.GetTensorShapeElementCount(info.p, &count)); !r) return std::unexpected(r.error());
    void* data = nullptr;
    if (auto r = runtime_->check(api.GetTensorMutableData(value_, &data)); !r) return std::unexpected(r.error());
    return std::span<const float>(static_cast<const float*>(data), count);
}

namespace {

// The caller owns the result. Once the options exist, each error leaves through fail, which
// releases them.
Result<OrtSessionOptions*> make_options(const Runtime& runtime, const SessionSettings& settings) {
    const auto& api = runtime.api();
    OrtSessionOptions* options = nullptr;
    if (auto r = runtime.check(api.CreateSessionOptions(&options)); !r) return std::unexpected(r.error());
    auto fail = [&](Error e) -> Result<OrtSessionOptions*> {
        api.ReleaseSessionOptions(options);
        return std::unexpected(std::move(e));
    };
    if (auto r = runtime.check(api.SetSessionExecutionMode(options, settings.parallel ? kParallel : kSequential)); !r)
        return fail(r.error());
    if (auto r = runtime.check(api.SetSessionGraphOptimizationLevel(options, settings.optimization)); !r)
        return fail(r.error());
    // Zero or less sets nothing, so the runtime chooses; the same holds below.
    if (settings.intra_op_threads > 0) {
        if (auto r = runtime.check(api.SetIntraOpNumThreads(options, settings.intra_op_threads)); !r)
            return fail(r.error());
    }
    if (settings.inter_op_threads > 0) {
        if (auto r = runtime.check(api.SetInterOpNumThreads(options, settings.inter_op_threads)); !r)
            return fail(r.error());
    }
    return options;
}

template <class Create>
Result<OrtSession*> create_session(const Runtime& runtime, const SessionSettings& settings, Create create) {
    auto options = make_options(runtime, settings);
    if (!options) return std::unexpected(options.error());
    OrtSession* session = nullptr;
    // The outcome is held back until the options are released, so they go on both success and
    // failure.
    auto made = runtime.check(create(*options, &session));
    runtime.api().ReleaseSessionOptions(*options);
    if (!made) return std::unexpected(made.error());
    return session;
}

}  // namespace

Result<Session> Session::from_file(std::shared_ptr<const Runtime> runtime, const std::string& model_path,
                                   const SessionSettings& settings) {
    auto made = create_session(*runtime, settings, [&](OrtSessionOptions* options, OrtSession** out) {
        return runtime->api().CreateSession(runtime->env(), model_path.c_str(), options, out);
    });
    if (!made) return std::unexpected(made.error());
    // The lambda uses runtime, so it is moved only after the session is made. From here on the
    // Session owns the raw pointer, and a failing read_names releases it on return.
    Session session(std::move(runtime), *made);
    if (auto named = session.read_names(); !named) return std::unexpected(named.error());
    return session;
}

Result<Session> Session::from_bytes(std::shared_ptr<const Runtime> runtime, std::span<const std::byte> model,
                                    const SessionSettings& settings) {
    auto made = create_session(*runtime, settings, [&](OrtSessionOptions* options, OrtSession** out) {
        return runtime->api().CreateSessionFromArray(runtime->env(), model.data(), model.size(), options, out);
    });
    if (!made) return std::unexpected(made.error());
    Session session(std::move(runtime), *made);
    if (auto named = session.read_names(); !named) return std::unexpected(named.error());
    return session;
}

// The raw pointers are swapped for null, because the destructor of the emptied object would
// otherwise release them a second time.
Session::Session(Session&& other) noexcept
    : runtime_(std::move(other.runtime_)),
      session_(std::exchange(other.session_, nullptr)),
      memory_(std::exchange(other.memory_, nullptr)),
      run_options_(std::exchange(other.run_options_, nullptr)),
      input_names_(std::move(other.input_names_)),
      output_names_(std::move(other.output_names_)) {}

// The null tests cover a moved-from object, and one whose read_names stopped half way. runtime_
// still exists while this body runs.
Session::~Session() {
    if (run_options_) runtime_->api().ReleaseRunOptions(run_options_);
    if (memory_) runtime_->api().ReleaseMemoryInfo(memory_);
    if (session_) runtime_->api().ReleaseSession(session_);
}

// Also makes the memory description and run options that run relies on, so a Session must pass
// through here before it is used.
Result<void> Session::read_names() {
    const auto& api = runtime_->api();
    if (auto r = runtime_->check(api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &memory_)); !r) return r;
    // The same default options for every run, made once.
    if (auto r = runtime_->check(api.CreateRunOptions(&run_options_)); !r) return r;
    // The default allocator belongs to the runtime and is not released here.
    OrtAllocator* allocator = nullptr;
    if (auto r = runtime_->check(api.GetAllocatorWithDefaultOptions(&allocator)); !r) return r;
    using NameFn = Status (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
    auto read = [&](auto count_fn, NameFn name_fn, std::vector<std::string>& names) -> Result<void> {
        std::size_t count = 0;
        if (auto r = runtime_->check(count_fn(session_, &count)); !r) return r;
        for (std::size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            if (auto r = runtime_->check(name_fn(session_, i, allocator, &name)); !r) return r;
            // Copied before it is freed, and freed with the allocator that made it.
            names.emplace_back(name);
            if (auto r = runtime_->check(api.AllocatorFree(allocator, name)); !r) return r;
        }
        return {};
    };
    if (auto r = read(api.SessionGetInputCount, api.SessionGetInputName, input_names_); !r) return r;
    return read(api.SessionGetOutputCount, api.SessionGetOutputName, output_names_);
}

Result<TensorShape> Session::input_shape(std::size_t index) const {
    const auto& api = runtime_->api();
    Releasing<OrtTypeInfo> type_info{nullptr, api.ReleaseTypeInfo};
    if (auto r = runtime_->check(api.SessionGetInputTypeInfo(session_, index, &type_info.p)); !r)
        return std::unexpected(r.error());
    const OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by type_info
    if (auto r = runtime_->check(api.CastTypeInfoToTensorInfo(type_info.p, &info)); !r) return std::unexpected(r.error());
    // The cast succeeds with a null result for a sequence or map, so the status alone is not
    // enough.
    if (!info) return std::unexpected(Error{"input " + std::to_string(index) + " is not a tensor"});
    return shape_of(*runtime_, info);
}

// Wraps the inputs' own memory without copying, runs the session and hands the results to Tensors.
// The names, data and shapes are borrowed from the caller for the length of the call.
Result<std::vector<Tensor>> Session::run(std::span<const Int64Input> inputs, std::span<const std::string> outputs) {
    const auto& api = runtime_->api();
    // The usual few inputs and outputs live on the stack: a call allocates only its results.
    constexpr std::size_t kOnStack = 8;
    std::array<OrtValue*, kOnStack> value_slots{};
    std::array<const char*, kOnStack> input_name_slots{}, output_name_slots{};
    std::array<OrtValue*, kOnStack> result_slots{};
    std::vector<OrtValue*> values_heap, results_heap;
    std::vector<const char*> input_names_heap, output_names_heap;
    // Up to 8 entries use the array, 9 or more the vector. Both start as nulls: release_inputs
    // skips null entries, and Run allocates an output where the slot is null.
    auto buffer = [](auto& slots, auto& heap, std::size_t n) {
        if (n <= slots.size()) return slots.data();
        heap.assign(n, nullptr);
        return heap.data();
    };
    OrtValue** values = buffer(value_slots, values_heap, inputs.size());
    const char** input_names = buffer(input_name_slots, input_names_heap, inputs.size());
    const char** output_names = buffer(output_name_slots, output_names_heap, outputs.size());
    OrtValue** results = buffer(result_slots, results_heap, outputs.size());
    auto release_inputs = [&] {
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (values[i]) api.ReleaseValue(values[i]);
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        input_names[i] = in.name.c_str();
        // The runtime only reads input data; the entry is declared for writable tensors too.
        auto* data = const_cast<std::int64_t*>(in.data.data());
        // If the third input fails, the first two are released and the later slots are still null.
        if (auto r = runtime_->check(api.CreateTensorWithDataAsOrtValue(memory_, data, in.data.size_bytes(),
                                                                         in.shape.data(), in.shape.size(), kInt64,
                                                                         &values[i]));
            !r) {
            release_inputs();
            return std::unexpected(r.error());
        }
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) output_names[i] = outputs[i].c_str();
    // The status is not returned yet: the inputs must be released first, and outputs that were
    // produced need a Tensor to free them even if the run failed.
    auto ran = runtime_->check(api.Run(session_, run_options_, input_names, values, inputs.size(), output_names,
                                       outputs.size(), results));
    release_inputs();
    std::vector<Tensor> tensors;
    tensors.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (results[i]) tensors.emplace_back(runtime_, results[i]);
    if (!ran) return std::unexpected(ran.error());
    return tensors;
}

}  // namespace platform::ort
