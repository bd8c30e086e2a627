#pragma once
// Reads of one file that fail as a failing disk or a network file system
// fails them (EIO, ESTALE), which no local file can be made to do: a test
// program linked with failing_reads.cpp has a pread of its own, before the
// C library's, that counts the reads of the file a ReadTrap names and, at
// its `at`-th read, runs the test's `step` and from then on fails each
// read with `error` (none when 0). Reads of other files go on as ever.
#include <filesystem>
#include <functional>

namespace quibbet::testing {

class ReadTrap {
public:
    ReadTrap(const std::filesystem::path& path, int at, std::function<void()> step, int error = 0);
    ~ReadTrap();  // reads go on as ever
    ReadTrap(const ReadTrap&) = delete;
    ReadTrap& operator=(const ReadTrap&) = delete;
    // The reads of the file so far.
    int reads() const;
};

}  // namespace quibbet::testing
