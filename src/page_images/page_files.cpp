/*
 * Copies image files into a folder as numbered page files and hands out the numbered names. A name
 * is claimed by listing the folder for its highest number, then creating the next file
 * exclusively, still empty, under one process-wide lock. Copying reads a source in full first,
 * then claims a name with the source's extension and writes the bytes over the claimed file. The
 * command handler reads its arguments up front and runs that copying as a blocking job, turning
 * the outcome into a JSON array or an error.
 */
#include "page_images/page_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "base/atomic_write.hpp"
#include "base/file_io.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "platform/command_args.hpp"
#include "platform/jobs.hpp"

namespace quibbet {

std::mutex PAGE_FILE_LOCK;

namespace {

constexpr std::string_view page_prefix = "page-";

// Plain range tests keep the locale out of it, and a byte above 0x7F is refused whether char is
// signed or not.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The system calls take C strings, which end at the first NUL: a path holding one would silently
// name a different, shorter path.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The highest page number among the folder's entries, 0 when none counts or
// the folder is not there; or the listing's error.
Result<std::uint32_t> highest_page_number(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        if (errno == ENOENT) return std::uint32_t{0};
        return Error{os_error_text(errno)};
    }
    std::uint32_t highest = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return Error{os_error_text(errno)};
            break;
        }
        // Only the name counts, not the entry's type: a directory called "page-0012.d" also pushes
        // the next number to 13.
        if (auto number = page_number_of(entry->d_name); number && *number > highest) highest = *number;
    }
    return highest;
}

std::string used_up_text(const std::filesystem::path& folder) {
    return "no page number is left in " + folder.string() + ": page numbers end at " +
           std::to_string(std::numeric_limits<std::uint32_t>::max());
}


// The new page file's extension: the source's own, in ASCII lower case, or
// "png" when it has none (or none that is text).
std::string extension_for(const std::filesystem::path& source) {
    // Only the last suffix counts: "scan.tar.GZ" gives "gz", while "scan." and ".png" (a leading
    // dot starts no extension) both give "png".
    const std::string extension = source.extension().string();  // "" or "." + text
    std::string text = extension.empty() ? std::string() : extension.substr(1);
    if (text.empty() || !is_valid_utf8(text)) return "png";
    // Changing only A to Z leaves the bytes of multi-byte UTF-8 characters as they are, so the
    // text stays valid.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A missing source is kept apart from a failed one because the copying goes on past the first and
// stops at the second.
enum class ReadOutcome { read, missing, failed };

// Reads the whole file, which must be a regular one of at most
// `whole_file_limit` bytes; `error` is set when it fails for any reason
// other than the file not being there.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                            std::string& error) {
    if (has_nul(path)) {
        error = nul_in_path_text;
        return ReadOutcome::failed;
    }
    auto opened = open_regular_file(path);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        if (failure->error == ENOENT) return ReadOutcome::missing;
        error = open_failure_text(*failure);
        return ReadOutcome::failed;
    }
    auto read = read_all(std::get<FileDescriptor>(opened).fd);
    if (auto* failure = std::get_if<int>(&read)) {
        error = os_error_text(*failure);
        return ReadOutcome::failed;
    }
    bytes = std::move(std::get<std::vector<std::uint8_t>>(read));
    return ReadOutcome::read;
}

}  // namespace

std::optional<std::uint32_t> page_number_of(std::string_view entry_name) {
    // Every character the rules admit is ASCII, so a name that is not valid
    // UTF-8 never passes them.
    if (!entry_name.starts_with(page_prefix)) return std::nullopt;
    const std::string_view rest = entry_name.substr(page_prefix.size());
    // The split is at the first dot, so "page-0007.tar.gz" is refused: its extension, "tar.gz",
    // holds a dot.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(0, dot);
    const std::string_view extension = rest.substr(dot + 1);
    if (digits.empty() || extension.empty()) return std::nullopt;
    for (char c : extension)
        if (!is_ascii_alnum(c)) return std::nullopt;
    // Wider than the result so that the limit can be tested after each digit: the largest value
    // carried on, 4294967295, becomes at most 42949672959, which fits. However long the digits,
    // nothing wraps; leading zeros are harmless, so "page-7.png" and "page-0007.png" both count as
    // 7.
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string page_file_name(std::uint32_t number, std::string_view extension) {
    char digits[16];
    // Four is a minimum width: 7 gives "0007" and 12345 stays "12345". The longest number has ten
    // digits, which fits the buffer with its NUL.
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(number));
    std::string name;
    name.reserve(page_prefix.size() + 10 + 1 + extension.size());
    name.append(page_prefix).append(digits).append(".").append(extension);
    return name;
}

Result<ClaimedPageFile> claim_next_page_file(const std::filesystem::path& folder,
                                                                std::string_view extension) {
    // Held from the listing to the creation, so two threads cannot both settle on the same next
    // number. The mutex is not recursive: a caller must not already hold it.
    std::lock_guard lock(PAGE_FILE_LOCK);

    if (has_nul(folder) || extension.find('\0') != std::string_view::npos) return Error{std::string(nul_in_path_text)};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{os_error_text(ec.value())};

    auto highest = highest_page_number(folder);
    if (!highest.ok()) return Error{highest.error()};

    // Page numbers are 32-bit; past the last one there is nothing sound to
    // name (wrapping to 0 would restart below the folder's own pages).
    std::uint32_t candidate = highest.value();
    // Tested before the increment, since an unsigned number would wrap to 0 without any error.
    if (candidate == std::numeric_limits<std::uint32_t>::max()) return Error{used_up_text(folder)};
    ++candidate;
    for (;;) {
        std::filesystem::path path = folder / page_file_name(candidate, extension);
        // O_EXCL makes the check and the creation one step, so a file that another process, which
        // the mutex does not hold back, has just created is never opened here.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return ClaimedPageFile{candidate, std::move(path)};
        }
        // A taken name only moves the search on to the next number; any other error would meet the
        // next candidate too, or needs reporting, so it ends the claim.
        if (errno != EEXIST) return Error{os_error_text(errno)};
        if (candidate == std::numeric_limits<std::uint32_t>::max()) return Error{used_up_text(folder)};
        ++candidate;
    }
}

// With 7 the highest number in the folder, the sources "a.png", a missing file and "b.JPG" give
// page-0008.png, nothing and page-0009.jpg. An error on a later source returns no entries, but the
// copies already made stay in the folder.
Result<std::vector<std::optional<std::string>>> copy_into_page_folder(
    const std::vector<std::string>& sources, const std::filesystem::path& folder) {
    std::vector<std::optional<std::string>> entries;
    entries.reserve(sources.size());
    for (const std::string& source : sources) {
        const std::filesystem::path source_path(source);
        std::vector<std::uint8_t> bytes;
        std::string error;
        // Read before a name is claimed, so a source that is missing or cannot be read uses up no
        // number and leaves no empty file.
        switch (read_whole_file(source_path, bytes, error)) {
            case ReadOutcome::missing:
                entries.emplace_back(std::nullopt);
                continue;
            case ReadOutcome::failed:
                return Error{error};
            case ReadOutcome::read:
                break;
        }

        auto claimed = claim_next_page_file(folder, extension_for(source_path));
        if (!claimed.ok()) return Error{claimed.error()};
        const std::filesystem::path& target = claimed.value().path;

        if (auto write_error = write_atomically(target, std::span<const std::uint8_t>(bytes))) {
            std::error_code ignored;
            // The claimed file is removed so that no empty page stays behind; a failure to remove
            // it is ignored, as the write's error is the one to report.
            std::filesystem::remove(target, ignored);
            return Error{std::move(*write_error)};
        }
        entries.emplace_back(target.native());
    }
    return entries;
}

void copy_page_images(platform::BlockingPool& pool, platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    // Arguments are taken here rather than in the job, so a bad one throws to the caller before
    // anything is queued, and the job owns its own copies.
    std::vector<std::string> paths = args.texts("paths");
    std::string out_dir = args.text("outDir");
    spawn_blocking(
        pool, call.responder,
        [paths = std::move(paths), out_dir = std::move(out_dir)] {
            auto copied = copy_into_page_folder(paths, out_dir);
            if (!copied.ok()) return JobResult::error(copied.error());
            platform::Json reply = platform::Json::array();
            // A missing source becomes null instead of being skipped, so reply index i still
            // belongs to paths[i].
            for (auto& entry : copied.value()) {
                if (entry)
                    reply.push_back(std::move(*entry));
                else
                    reply.push_back(nullptr);
            }
            return JobResult::ok(std::move(reply));
        },
        [](const std::string& failure) { return platform::Json(failure); });
}

}  // namespace quibbet
