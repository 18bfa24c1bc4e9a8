/*
 * Turns the runtime's untyped function table into the typed Api struct. bind calls read_slot once
 * per member, and each call copies one pointer from a numbered slot. The table is not needed for
 * later calls through the Api, but the copied pointers work only while the library stays loaded.
 */
#include "platform/ort/c_api.hpp"

#include <cstring>

namespace platform::ort::c_api {

namespace {

// Fn is deduced from the member, so the compiler cannot tell when a position and a signature do
// not belong together; the numbers must match those in the header.
template <class Fn>
void read_slot(const OrtApi* table, std::size_t position, Fn& entry) {
    // OrtApi is incomplete, so the slots are reached by byte offset: with 8-byte pointers,
    // position 7 starts at byte 56.
    const auto* slots = reinterpret_cast<const unsigned char*>(table);
    // Copying the bytes avoids reading the slot through an unrelated pointer type. It relies on
    // function pointers being as large as void*.
    std::memcpy(&entry, slots + position * sizeof(void*), sizeof(void*));
}

}  // namespace

// The table must not be null and must reach at least position 100, the highest one read.
Api bind(const OrtApi* table) {
    Api api{};
    read_slot(table, 0, api.CreateStatus);
    read_slot(table, 1, api.GetErrorCode);
    read_slot(table, 2, api.GetErrorMessage);
    read_slot(table, 3, api.CreateEnv);
    read_slot(table, 7, api.CreateSession);
    read_slot(table, 8, api.CreateSessionFromArray);
    read_slot(table, 9, api.Run);
    read_slot(table, 10, api.CreateSessionOptions);
    read_slot(table, 13, api.SetSessionExecutionMode);
    read_slot(table, 23, api.SetSessionGraphOptimizationLevel);
    read_slot(table, 24, api.SetIntraOpNumThreads);
    read_slot(table, 25, api.SetInterOpNumThreads);
    read_slot(table, 30, api.SessionGetInputCount);
    read_slot(table, 31, api.SessionGetOutputCount);
    read_slot(table, 33, api.SessionGetInputTypeInfo);
    read_slot(table, 36, api.SessionGetInputName);
    read_slot(table, 37, api.SessionGetOutputName);
    read_slot(table, 39, api.CreateRunOptions);
    read_slot(table, 49, api.CreateTensorWithDataAsOrtValue);
    read_slot(table, 50, api.IsTensor);
    read_slot(table, 51, api.GetTensorMutableData);
    read_slot(table, 55, api.CastTypeInfoToTensorInfo);
    read_slot(table, 60, api.GetTensorElementType);
    read_slot(table, 61, api.GetDimensionsCount);
    read_slot(table, 62, api.GetDimensions);
    read_slot(table, 64, api.GetTensorShapeElementCount);
    read_slot(table, 65, api.GetTensorTypeAndShape);
    read_slot(table, 69, api.CreateCpuMemoryInfo);
    read_slot(table, 76, api.AllocatorFree);
    read_slot(table, 78, api.GetAllocatorWithDefaultOptions);
    read_slot(table, 92, api.ReleaseEnv);
    read_slot(table, 93, api.ReleaseStatus);
    read_slot(table, 94, api.ReleaseMemoryInfo);
    read_slot(table, 95, api.ReleaseSession);
    read_slot(table, 96, api.ReleaseValue);
    read_slot(table, 97, api.ReleaseRunOptions);
    read_slot(table, 98, api.ReleaseTypeInfo);
    read_slot(table, 99, api.ReleaseTensorTypeAndShapeInfo);
    read_slot(table, 100, api.ReleaseSessionOptions);
    return api;
}

}  // namespace platform::ort::c_api
