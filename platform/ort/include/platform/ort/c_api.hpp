/*
 * Gives the rest of platform::ort typed access to the ONNX Runtime through function pointers
 * alone. The exported function returns an OrtApiBase, whose GetApi returns an opaque table for a
 * version, and bind copies the needed entries out of that table into an Api. Calls that can fail
 * return a Status and deliver results through out parameters; whatever a call creates goes back
 * through the matching Release entry.
 */
#pragma once
// Our own declarations of the ONNX Runtime C API entries Velka calls. The runtime is loaded at run
// time and no header of it is packaged here, so each entry is declared with its published
// signature and read from the API table at its published position (counted from 0). The table
// only ever grows at its end, so these positions hold in every later release.

#include <cstddef>
#include <cstdint>

namespace platform::ort::c_api {

extern "C" {
// These stay incomplete on purpose of use: they are only handled by pointer, so their layout
// inside the runtime never matters here.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtApi;
}

// The enumerators cross the C boundary as plain ints, so their values must stay equal to the
// runtime's own. The list is partial, and the fixed int type lets an unlisted code be held without
// undefined behaviour.
enum OrtErrorCode : int { kOk = 0, kFail = 1, kInvalidArgument = 2, kNoSuchFile = 3 };
enum OrtLoggingLevel : int { kVerbose = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };
enum ExecutionMode : int { kSequential = 0, kParallel = 1 };
enum GraphOptimizationLevel : int { kDisableAll = 0, kEnableBasic = 1, kEnableExtended = 2, kEnableAll = 99 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };
// The gaps belong to element types not named here. A model may still report one of them, so code
// must compare with the type it wants and not assume that the value is one of these.
enum ElementType : int { kUndefined = 0, kFloat = 1, kInt32 = 6, kInt64 = 7, kString = 8 };

// Unlike the big table, this struct is read in place, so the order of its two members is part of
// the binary interface. GetApi gives null when the library does not support the version asked for.
struct OrtApiBase {
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";
// Every entry below is in the table since version 1.
inline constexpr std::uint32_t kApiVersion = 1;

using Status = OrtStatus*;  // null means success

// The members are packed together without the table's gaps, so a pointer to the runtime's table
// must never be cast to this struct. A new entry needs its signature here and a read at the same
// position in bind; the number beside each member is that position.
struct Api {
    Status (*CreateStatus)(OrtErrorCode code, const char* message);                    // 0
    OrtErrorCode (*GetErrorCode)(const OrtStatus* status);                             // 1
    // The text belongs to the status, so copy it before ReleaseStatus.
    const char* (*GetErrorMessage)(const OrtStatus* status);                           // 2
    Status (*CreateEnv)(OrtLoggingLevel level, const char* log_id, OrtEnv** out);      // 3
    Status (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                            OrtSession** out);                                         // 7
    Status (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, std::size_t model_data_length,
                                     const OrtSessionOptions* options, OrtSession** out);  // 8
    // An output slot that is null on entry is filled with a value the runtime allocates, which the
    // caller then releases with ReleaseValue.
    Status (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                  const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                  std::size_t output_count, OrtValue** outputs);                       // 9
    Status (*CreateSessionOptions)(OrtSessionOptions** out);                           // 10
    Status (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode mode);  // 13
    Status (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel level);  // 23
    Status (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);           // 24
    Status (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads);           // 25
    Status (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);       // 30
    Status (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);      // 31
    Status (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index, OrtTypeInfo** out);  // 33
    // The name is allocated from the given allocator and has to be returned to that same one with
    // AllocatorFree.
    Status (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                  char** out);                                         // 36
    Status (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                   char** out);                                        // 37
    Status (*CreateRunOptions)(OrtRunOptions** out);                                   // 39
    // The tensor wraps the caller's buffer without copying it, so the buffer must outlive the
    // value. data_bytes counts bytes, not elements: a [2, 3] int64 tensor needs 48.
    Status (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                             const std::int64_t* shape, std::size_t shape_length,
                                             ElementType type, OrtValue** out);        // 49
    Status (*IsTensor)(const OrtValue* value, int* out);                               // 50
    Status (*GetTensorMutableData)(OrtValue* value, void** out);                       // 51
    // The result is a view into type_info and must not be released by itself; it dies with the
    // type info. It is null when the type is not a tensor.
    Status (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out);  // 55
    Status (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ElementType* out);  // 60
    Status (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 61
    // The caller provides room for count values, with count taken from GetDimensionsCount.
    Status (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims, std::size_t count);  // 62
    Status (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 64
    // Here the caller owns the result and frees it with ReleaseTensorTypeAndShapeInfo, in contrast
    // to the view from CastTypeInfoToTensorInfo.
    Status (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);  // 65
    Status (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);  // 69
    Status (*AllocatorFree)(OrtAllocator* allocator, void* p);                         // 76
    // This allocator belongs to the runtime and is not released by the caller.
    Status (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                      // 78
    void (*ReleaseEnv)(OrtEnv*);                                                       // 92
    void (*ReleaseStatus)(OrtStatus*);                                                 // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                         // 94
    void (*ReleaseSession)(OrtSession*);                                               // 95
    void (*ReleaseValue)(OrtValue*);                                                   // 96
    void (*ReleaseRunOptions)(OrtRunOptions*);                                         // 97
    void (*ReleaseTypeInfo)(OrtTypeInfo*);                                             // 98
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                 // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions*);                                 // 100
};

// The typed view of the table the runtime handed out; each member read from its position.
Api bind(const OrtApi* table);

}  // namespace platform::ort::c_api
