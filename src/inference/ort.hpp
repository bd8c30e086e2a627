#pragma once
// A thin owner of ONNX Runtime's C API objects: one environment for the
// process, sessions, tensors over the program's own buffers, runs. Every
// failure is a text; nothing here throws.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct OrtSession;
struct OrtValue;

namespace quibbet::inference::ort {

struct ValueDeleter {
    void operator()(OrtValue* value) const;
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// A float32 output read in place, with its shape.
struct FloatOutput {
    std::vector<std::int64_t> shape;
    const float* data = nullptr;
    std::size_t count = 0;
};

class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs with the named inputs and gives every output of the model, in the
    // model's order.
    Result<std::vector<ValuePtr>> run(std::span<const char* const> input_names,
                                      std::span<OrtValue* const> inputs) const;
    // Index of the named output, if the model has one.
    std::optional<std::size_t> output_index(std::string_view name) const;

    struct Key {};
    explicit Session(Key) {}

private:
    friend Result<std::unique_ptr<Session>> create_session(const std::filesystem::path& path);
    OrtSession* session_ = nullptr;
    std::vector<std::string> output_names_;
};

// Default options with the device policy "maximum efficiency" (a failure to
// set it is dropped). The error is ONNX Runtime's own text.
Result<std::unique_ptr<Session>> create_session(const std::filesystem::path& path);

// Tensors over caller-owned buffers, which must outlive the value.
Result<ValuePtr> float_tensor(std::span<float> data, std::span<const std::int64_t> shape);
Result<ValuePtr> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

Result<FloatOutput> read_float(OrtValue* value);

// "[1, 300, 3]".
std::string shape_text(std::span<const std::int64_t> shape);

}  // namespace quibbet::inference::ort
