#pragma once
// Page-image files: "page-" + number (at least four digits) + "." + extension,
// numbered after the highest page file a folder already holds. Every producer
// (phone uploads, PDF pages, copied images) claims its name here.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/command.hpp"

namespace quibbet {

// Serialises page-file naming across the whole process: folder creation,
// listing and the exclusive creation of the new file.
extern std::mutex PAGE_FILE_LOCK;

struct ClaimedPageFile {
    std::uint32_t number = 0;
    std::filesystem::path path;  // an empty file, reserved until written over
};

// The claimed file, or the file-system error's display text (as
// `os_error_text` gives it). Takes PAGE_FILE_LOCK itself; may block.
Result<ClaimedPageFile> claim_next_page_file(const std::filesystem::path& folder,
                                                                std::string_view extension);

// The page number a folder entry's name counts as, or nothing when it is no
// page file.
std::optional<std::uint32_t> page_number_of(std::string_view entry_name);

// "page-0007.png" for (7, "png").
std::string page_file_name(std::uint32_t number, std::string_view extension);

// Copies each source into the folder under a newly claimed name: one entry
// per source (the new path as text, or nothing for a source that does not
// exist), or the text of the first file-system error.
Result<std::vector<std::optional<std::string>>> copy_into_page_folder(
    const std::vector<std::string>& sources, const std::filesystem::path& folder);

// "copy_page_images": copies `paths` into `outDir` as one blocking job;
// answers one path-or-null per source, or the error that ended the job.
// Throws ArgumentError.
void copy_page_images(platform::BlockingPool& pool, platform::CommandCall& call);

}  // namespace quibbet
