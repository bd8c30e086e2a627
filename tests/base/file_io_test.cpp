// Opening files named by a page and reading them whole, within bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file_io.hpp"
#include "support/fifo.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

// Checks that open_regular_file gives either a descriptor or an OpenFailure without blocking, and
// that read_all gives either the bytes or an errno value once a limit is passed. Each test works
// in a temporary folder named by process id and test name, so test processes running side by side
// don't share files. SetUp clears anything left under the same name before creating the folder,
// and TearDown removes it.
class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quibbet-file-io-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Each row: what the path names, and the failure's text (empty: opened).
TEST_F(FileIoTest, OpensOnlyRegularFilesAndNeverWaits) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a row opens it.
    std::ofstream(dir / "page.png") << "png";
    fs::create_directory(dir / "folder");
    testing::make_fifo(dir / "pipe");
    fs::create_symlink(dir / "page.png", dir / "link-to-page");
    struct Row {
        const char* why;
        fs::path path;
        std::string failure;
    };
    const Row rows[] = {
        {"a regular file", dir / "page.png", ""},
        {"a link to a regular file is followed", dir / "link-to-page", ""},
        {"missing", dir / "missing", "No such file or directory (os error 2)"},
        {"a folder keeps the system's text", dir / "folder", "Is a directory (os error 21)"},
        {"a FIFO would wait for a writer", dir / "pipe", "not a regular file"},
        {"a device never ends", "/dev/zero", "not a regular file"},
    };
    for (const Row& row : rows) {
        bool waited = false;
        // The pipe has no writer, so a plain blocking open for reading would not return. The call
        // runs inside a helper that reports such a wait through `waited`.
        auto opened = testing::without_waiting_on(dir / "pipe", [&] { return open_regular_file(row.path); }, waited);
        EXPECT_FALSE(waited) << row.why;
        if (auto* failure = std::get_if<OpenFailure>(&opened)) {
            EXPECT_EQ(open_failure_text(*failure), row.failure) << row.why;
        } else {
            EXPECT_EQ(row.failure, "") << row.why;
            EXPECT_GE(std::get<FileDescriptor>(opened).fd, 0) << row.why;
        }
    }
    const auto missing = std::get<OpenFailure>(open_regular_file(dir / "missing"));
    EXPECT_EQ(missing.error, ENOENT);
}

TEST_F(FileIoTest, ReadAllStopsAtItsLimit) {
    const fs::path at_limit = dir / "at-limit";
    std::ofstream(at_limit) << std::string(1000, 'a');
    FileDescriptor file(::open(at_limit.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_all(file.fd, 1000);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(read));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(read).size(), 1000u);

    // A file whose length passes the limit is refused before any reading.
    const fs::path sparse = dir / "sparse";
    std::ofstream(sparse).close();
    // Growing the empty file sets its length without writing the data, so a file one byte past the
    // limit is cheap to make.
    fs::resize_file(sparse, whole_file_limit + 1);
    FileDescriptor big(::open(sparse.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(std::get<int>(read_all(big.fd)), EFBIG);

    // One whose length says nothing (a socket here) is cut off after the limit.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    FileDescriptor reader(ends[0]);
    std::thread writer([fd = ends[1]] {
        const std::string block(4096, 'z');
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would
        // end the test process.
        while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(fd);
    });
    EXPECT_EQ(std::get<int>(read_all(reader.fd, 100'000)), EFBIG);
    // This has to come before the join: with the reading end still open, the writer would fill the
    // socket buffer and stay blocked in send.
    reader.reset();  // the writer's next send fails
    writer.join();
}

}  // namespace
}  // namespace quibbet
