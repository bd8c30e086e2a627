#pragma once
// `rasterize_pdf`: every page of a PDF rendered to a PNG page image in a
// page-images folder, with progress page by page.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/application.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/command.hpp"

namespace quibbet::pdf {

// The command's rejection: the document needs a (correct) password, or any
// other failure with its description.
struct RasterizeError {
    enum class Code { password, other };
    Code code = Code::other;
    std::string message;

    static RasterizeError password() { return {Code::password, {}}; }
    static RasterizeError other(std::string message) { return {Code::other, std::move(message)}; }
    // {"code": "password"} or {"code": "other", "message": ...}
    platform::Json to_json() const;
};

// True when the description, fully lower-cased, mentions "password".
bool is_password_error(std::string_view description);

// A page whose bitmap would need more than this is refused before rendering.
inline constexpr std::uint64_t page_bitmap_limit = 512ull * 1024 * 1024;

// ceil(points × scale) in 32-bit floating point, converted to a signed
// 32-bit integer: NaN gives 0, values past either end of the range give
// that end.
std::int32_t pixel_extent(float points, float scale);

// The job's body: binds the library from `folders`, renders every page of
// the PDF at `path` into `out_dir` and answers the written pages' paths in
// page order. Progress {done, total} goes to `progress` when given.
std::variant<std::vector<std::string>, RasterizeError> rasterize_document(
    const std::vector<std::filesystem::path>& folders, const std::filesystem::path& path,
    const std::optional<std::string>& password, const std::filesystem::path& out_dir, float scale,
    const std::shared_ptr<platform::Channel>& progress);

// The command: {path, password, outDir, scale, onProgress}, run as one job on
// the blocking pool. Throws ArgumentError for arguments that do not decode.
void rasterize_pdf(platform::Application& app, platform::BlockingPool& pool, platform::CommandCall& call);

}  // namespace quibbet::pdf
