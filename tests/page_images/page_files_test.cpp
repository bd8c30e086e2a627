// Page-file naming: which folder entries count, the names built, and
// claiming the next name on disk, alone and from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "page_images/page_files.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

// A nullopt result means the entry is not a page file, which differs from 0: page-0000.png does
// count. The pattern must match the whole name, so page-9.png.bak fails although it begins with a
// valid page name.
TEST(PageNumberOf, CountsOnlyWellFormedPageNames) {
    struct Row {
        const char* why;
        std::string_view name;
        std::optional<std::uint32_t> number;
    };
    const Row rows[] = {
        {"four digits", "page-0007.png", 7},
        {"fewer digits", "page-9.png", 9},
        {"more leading zeros, upper-case extension", "page-000009.PNG", 9},
        {"five digits", "page-10000.jpg", 10000},
        {"digits in the extension", "page-0003.mp4", 3},
        {"zero counts as zero", "page-0000.png", 0},
        {"largest 32-bit value", "page-4294967295.png", 4294967295u},
        {"largest value behind many zeros", "page-0000000004294967295.png", 4294967295u},
        {"one past 32 bits", "page-4294967296.png", std::nullopt},
        {"far past 32 bits", "page-99999999999999999999999.png", std::nullopt},
        {"capital P", "Page-0009.png", std::nullopt},
        {"second extension", "page-9.png.bak", std::nullopt},
        {"temporary file of a write", "page-0003.png.tmp", std::nullopt},
        {"letter among the digits", "page-12a.png", std::nullopt},
        {"no digits", "page-.png", std::nullopt},
        {"no extension", "page-0009", std::nullopt},
        {"empty extension", "page-0009.", std::nullopt},
        {"sign before the digits", "page-+9.png", std::nullopt},
        {"space before the digits", "page- 9.png", std::nullopt},
        {"tilde in the extension", "page-0005.tif~", std::nullopt},
        {"non-ASCII digit", "page-\xD9\xA3.png", std::nullopt},
        {"not valid UTF-8", "page-0009.p\xFFng", std::nullopt},
        {"prefix only", "page-", std::nullopt},
        {"other file", "cover.png", std::nullopt},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed reason tells which row
    // failed.
    for (const Row& row : rows) EXPECT_EQ(page_number_of(row.name), row.number) << row.why;
}

// Four digits is a minimum width: 7 becomes 0007, while 10000 stays as it is. The extension goes
// in unchecked, so tif~ gives a name that page_number_of would not count.
TEST(PageFileName, PadsToFourDigitsAndNoFurther) {
    EXPECT_EQ(page_file_name(1, "png"), "page-0001.png");
    EXPECT_EQ(page_file_name(7, "jpg"), "page-0007.jpg");
    EXPECT_EQ(page_file_name(9999, "png"), "page-9999.png");
    EXPECT_EQ(page_file_name(10000, "png"), "page-10000.png");
    EXPECT_EQ(page_file_name(123456, "png"), "page-123456.png");
    EXPECT_EQ(page_file_name(4294967295u, "tif~"), "page-4294967295.tif~");
}

class ClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes running side by side out of one another's
        // folders.
        dir = fs::temp_directory_path() / ("quibbet-pages-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can be reused, so a folder left by an interrupted run is cleared first.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The single byte tells these files from claimed ones, which are created empty.
    void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }

    ClaimedPageFile claim(const fs::path& folder, std::string_view extension) {
        auto result = claim_next_page_file(folder, extension);
        // ASSERT macros need a function returning void, so the failure is recorded with
        // ADD_FAILURE here.
        if (!result.ok()) ADD_FAILURE() << result.error();
        return result.value();
    }

    // The lock is free again (a leaked lock would hang the next claim).
    static void expect_lock_free() {
        // A successful try_lock takes the lock, hence the unlock below. On failure ASSERT returns
        // from this helper before unlocking a lock it does not hold; the calling test goes on.
        ASSERT_TRUE(PAGE_FILE_LOCK.try_lock());
        PAGE_FILE_LOCK.unlock();
    }

    fs::path dir;
};

TEST_F(ClaimTest, MissingOrEmptyFolderStartsAtOne) {
    // Neither level exists yet, so the claim has to create the parent folder too.
    const fs::path nested = dir / "Vol 1 Page Images" / "more";
    const auto first = claim(nested, "jpg");
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.path, nested / "page-0001.jpg");
    EXPECT_TRUE(fs::is_regular_file(first.path));
    EXPECT_EQ(fs::file_size(first.path), 0u);

    fs::create_directory(dir / "empty");
    EXPECT_EQ(claim(dir / "empty", "png").path, dir / "empty" / "page-0001.png");
}

TEST_F(ClaimTest, NumbersFollowTheHighestPageFileOfAnyExtension) {
    touch("page-0007.jpg");
    touch("page-0002.png");
    touch("page-0030.png.tmp");  // not counted
    touch("notes.txt");
    // The highest counted number is 7, so 8 comes next; the gap from 3 to 6 is not filled.
    EXPECT_EQ(claim(dir, "webp").path, dir / "page-0008.webp");
    // The page-0008.webp just claimed counts as well, which makes this 9.
    EXPECT_EQ(claim(dir, "png").number, 9u);

    // Entries of every kind count, folders too.
    fs::create_directory(dir / "page-0020.png");
    EXPECT_EQ(claim(dir, "png").number, 21u);
}

TEST_F(ClaimTest, NameTakenByAnUncountedFileIsSkipped) {
    touch("page-0004.png");
    touch("page-0005.tif~");
    // The highest counted page is 4, so 5 is tried first. That exact name exists, so the claim
    // moves on to 6 instead of overwriting it.
    const auto claimed = claim(dir, "tif~");
    EXPECT_EQ(claimed.number, 6u);
    EXPECT_EQ(claimed.path, dir / "page-0006.tif~");
    EXPECT_EQ(fs::file_size(dir / "page-0005.tif~"), 1u);  // left alone
}

TEST_F(ClaimTest, NumbersPastFourDigitsKeepTheirWidth) {
    touch("page-9999.png");
    EXPECT_EQ(claim(dir, "png").path, dir / "page-10000.png");
    // Numbers must be compared by value: as text, page-9999 sorts after both page-10000 and
    // page-123455.
    touch("page-123455.jpg");
    EXPECT_EQ(claim(dir, "png").path, dir / "page-123456.png");
}

TEST_F(ClaimTest, NoNumberPastTheLast32BitValue) {
    touch("page-4294967295.png");
    auto result = claim_next_page_file(dir, "png");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("4294967295"), std::string::npos);
    expect_lock_free();

    // The retry that would pass it stops the same way.
    fs::remove(dir / "page-4294967295.png");
    touch("page-4294967294.png");
    touch("page-4294967295.tif~");
    // The highest counted number is 4294967294, so the first try is page-4294967295.tif~, which is
    // taken. One more step would wrap a 32-bit number to 0.
    result = claim_next_page_file(dir, "tif~");
    ASSERT_FALSE(result.ok());
    // Just the two touched files remain, so the failed claim left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    // With png the last number's name is free, since the file holding it ends in tif~.
    EXPECT_EQ(claim(dir, "png").number, 4294967295u);  // the last number itself is given out
}

TEST_F(ClaimTest, FailuresComeBackAsSystemTextsAndFreeTheLock) {
    touch("plain-file");
    // Here the folder itself is a plain file; the second case below has one as its parent, so the
    // folder cannot be created.
    auto result = claim_next_page_file(dir / "plain-file", "png");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    expect_lock_free();

    result = claim_next_page_file(dir / "plain-file" / "below", "png");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    expect_lock_free();

    EXPECT_EQ(claim(dir, "png").number, 1u);
}

// Claims from many threads at once into one folder: every number from 1 up
// is given exactly once, whatever the extension.
TEST_F(ClaimTest, ConcurrentClaimsNeverCollideOrSkip) {
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    const fs::path folder = dir / "shared";
    // Both vectors get their full size before the threads start, and a worker writes to its own
    // slot t, so no lock is needed.
    std::vector<std::vector<ClaimedPageFile>> claimed(threads);
    std::vector<std::string> errors(threads);
    {
        // Leaving this block destroys the jthreads, which joins them, so the results are complete
        // before they are read below.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is copied because the loop changes it while workers run; the captured references
            // outlive the joined threads.
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Two threads given the same number could still create different files, one
                    // png and one jpg, so numbers are checked apart from paths.
                    auto result = claim_next_page_file(folder, t % 2 ? "png" : "jpg");
                    if (!result.ok()) {
                        errors[t] = result.error();
                        return;
                    }
                    claimed[t].push_back(result.value());
                }
            });
        }
    }
    std::set<std::uint32_t> numbers;
    std::set<fs::path> paths;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(errors[t], "");
        for (const auto& c : claimed[t]) {
            numbers.insert(c.number);
            paths.insert(c.path);
            EXPECT_TRUE(fs::exists(c.path));
        }
    }
    // 200 distinct numbers with lowest 1 and highest 200 leave no room for a gap or a duplicate.
    ASSERT_EQ(numbers.size(), std::size_t(threads * per_thread));
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), std::uint32_t(threads * per_thread));
    EXPECT_EQ(paths.size(), numbers.size());
    // The folder holds exactly the 200 claimed files, with no stray entries from attempts that
    // lost a race.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), threads * per_thread);
}

}  // namespace
}  // namespace quibbet
