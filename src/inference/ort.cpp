/*
 * Wraps the ONNX Runtime C API so that statuses become Result errors and raw handles get owners.
 * Each call goes through one shared API table, and take turns a status into an optional message
 * while releasing it. The environment and the CPU memory description are created once and shared
 * by later calls. Sessions remember their output names in model order, which ties output_index to
 * the positions in the vector that run returns.
 */
#include "inference/ort.hpp"

#include <onnxruntime_c_api.h>

#include <mutex>

namespace quibbet::inference::ort {
namespace {

// The table is fetched once, and the language makes this first initialization thread-safe. GetApi
// returns null when the loaded library is older than the requested API version, and that null is
// remembered too.
const OrtApi* api_or_null() {
    static const OrtApi* api = [] {
        const OrtApiBase* base = OrtGetApiBase();
        return base ? base->GetApi(ORT_API_VERSION) : nullptr;
    }();
    return api;
}

// Takes a status: its message, or nothing when it is success.
std::optional<std::string> take(OrtStatus* status) {
    if (!status) return std::nullopt;
    const OrtApi* api = api_or_null();
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return message;
}

const std::string no_api = "the ONNX Runtime library does not offer API version " + std::to_string(ORT_API_VERSION);

// The one environment of the process, made on first use.
Result<OrtEnv*> environment() {
    // The lock keeps two first callers from each creating an environment. A failed attempt resets
    // the pointer to null, so the next call tries again.
    static std::mutex mutex;
    static OrtEnv* env = nullptr;
    std::lock_guard lock(mutex);
    if (env) return env;
    const OrtApi* api = api_or_null();
    if (!api) return Error{no_api};
    if (auto error = take(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quibbet", &env))) {
        env = nullptr;
        return Error{*error};
    }
    return env;
}

// These deleters can use the table without a null check, since a handle to release can only have
// come from that table.
struct OptionsDeleter {
    void operator()(OrtSessionOptions* options) const { api_or_null()->ReleaseSessionOptions(options); }
};
struct InfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* info) const { api_or_null()->ReleaseTensorTypeAndShapeInfo(info); }
};

// Describes ordinary CPU memory for the tensors built below; creation and retry work as in
// environment().
Result<const OrtMemoryInfo*> cpu_memory() {
    static std::mutex mutex;
    static OrtMemoryInfo* info = nullptr;
    std::lock_guard lock(mutex);
    if (info) return info;
    const OrtApi* api = api_or_null();
    if (!api) return Error{no_api};
    if (auto error = take(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info))) {
        info = nullptr;
        return Error{*error};
    }
    return info;
}

// The value borrows the caller's buffer and does not copy it. The buffer must stay alive, and must
// not be resized, until the last use of the value, and it must hold enough elements for the shape.
template <typename T>
Result<ValuePtr> tensor(std::span<T> data, std::span<const std::int64_t> shape, ONNXTensorElementDataType type) {
    const OrtApi* api = api_or_null();
    if (!api) return Error{no_api};
    auto memory = cpu_memory();
    if (!memory.ok()) return Error{memory.error()};
    OrtValue* value = nullptr;
    if (auto error = take(api->CreateTensorWithDataAsOrtValue(memory.value(), data.data(), data.size_bytes(),
                                                              shape.data(), shape.size(), type, &value))) {
        return Error{*error};
    }
    return ValuePtr(value);
}

}  // namespace

void ValueDeleter::operator()(OrtValue* value) const { api_or_null()->ReleaseValue(value); }

Session::~Session() {
    // The handle is null when CreateSession failed, and there is then nothing to release.
    if (session_) api_or_null()->ReleaseSession(session_);
}

Result<std::unique_ptr<Session>> create_session(const std::filesystem::path& path) {
    auto env = environment();
    if (!env.ok()) return Error{env.error()};
    const OrtApi* api = api_or_null();
    OrtSessionOptions* raw_options = nullptr;
    if (auto error = take(api->CreateSessionOptions(&raw_options))) return Error{*error};
    // Owning the options from here on releases them on every return path, including the error
    // returns below.
    std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);
    // Not every build can apply a device policy; the defaults serve then.
    (void)take(api->SessionOptionsSetEpSelectionPolicy(options.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));

    auto session = std::make_unique<Session>(Session::Key{});
    if (auto error = take(api->CreateSession(env.value(), path.c_str(), options.get(), &session->session_))) {
        session->session_ = nullptr;
        return Error{*error};
    }
    std::size_t outputs = 0;
    // From here on the session handle is owned, so an early return destroys the Session object and
    // releases the handle with it.
    if (auto error = take(api->SessionGetOutputCount(session->session_, &outputs))) return Error{*error};
    OrtAllocator* allocator = nullptr;
    if (auto error = take(api->GetAllocatorWithDefaultOptions(&allocator))) return Error{*error};
    for (std::size_t i = 0; i < outputs; ++i) {
        char* name = nullptr;
        if (auto error = take(api->SessionGetOutputName(session->session_, i, allocator, &name))) return Error{*error};
        // The name is copied into a std::string because the original was made by the runtime's
        // allocator and must be given back to it.
        session->output_names_.emplace_back(name);
        (void)take(api->AllocatorFree(allocator, name));
    }
    return session;
}

// The index is valid for the vector returned by run, because run requests every output in this
// same order.
std::optional<std::size_t> Session::output_index(std::string_view name) const {
    for (std::size_t i = 0; i < output_names_.size(); ++i) {
        if (output_names_[i] == name) return i;
    }
    return std::nullopt;
}

// The number of inputs is taken from inputs, so input_names must hold at least as many names, in
// matching order.
Result<std::vector<ValuePtr>> Session::run(std::span<const char* const> input_names,
                                           std::span<OrtValue* const> inputs) const {
    const OrtApi* api = api_or_null();
    std::vector<const char*> names;
    for (const std::string& n : output_names_) names.push_back(n.c_str());
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> raw(names.size(), nullptr);
    if (auto error = take(api->Run(session_, nullptr, input_names.data(), inputs.data(), inputs.size(), names.data(),
                                   names.size(), raw.data()))) {
        // After a failed run some outputs may already exist, and no ValuePtr owns them yet, so
        // they are released by hand.
        for (OrtValue* v : raw) {
            if (v) api->ReleaseValue(v);
        }
        return Error{*error};
    }
    std::vector<ValuePtr> out;
    for (OrtValue* v : raw) out.emplace_back(v);
    return out;
}

Result<ValuePtr> float_tensor(std::span<float> data, std::span<const std::int64_t> shape) {
    return tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<ValuePtr> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
    return tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// The result's data pointer aims into the value's own memory, so the value must outlive it;
// callers copy the floats if they need them longer.
Result<FloatOutput> read_float(OrtValue* value) {
    const OrtApi* api = api_or_null();
    if (!value) return Error{"the model gave no value for this output"};
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    if (auto error = take(api->GetTensorTypeAndShape(value, &raw_info))) return Error{*error};
    std::unique_ptr<OrtTensorTypeAndShapeInfo, InfoDeleter> info(raw_info);
    ONNXTensorElementDataType type{};
    if (auto error = take(api->GetTensorElementType(info.get(), &type))) return Error{*error};
    // The type is checked before the data pointer is cast, since a float16 or integer tensor read
    // as float32 would give meaningless numbers.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Error{"the output is not a float32 tensor"};
    std::size_t dims = 0;
    if (auto error = take(api->GetDimensionsCount(info.get(), &dims))) return Error{*error};
    FloatOutput out;
    out.shape.resize(dims);
    if (auto error = take(api->GetDimensions(info.get(), out.shape.data(), dims))) return Error{*error};
    if (auto error = take(api->GetTensorShapeElementCount(info.get(), &out.count))) return Error{*error};
    void* data = nullptr;
    if (auto error = take(api->GetTensorMutableData(value, &data))) return Error{*error};
    out.data = static_cast<const float*>(data);
    // A null pointer is accepted for a tensor with no elements, such as shape [0, 4], where there
    // is nothing to read.
    if (!out.data && out.count > 0) return Error{"the output has no data"};
    return out;
}

// Used in error messages: the dimensions 1, 300 and 2 give "[1, 300, 2]", and a scalar's empty
// shape gives "[]".
std::string shape_text(std::span<const std::int64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace quibbet::inference::ort
