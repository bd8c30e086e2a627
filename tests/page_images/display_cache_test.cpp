// Reduced copies of pages for the screen, kept in the cache folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "page_images/display_cache.hpp"

namespace fs = std::filesystem;
namespace img = quibbet::image;
using quibbet::DisplayCache;
using quibbet::ViewStatus;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quibbet-display-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A page of one colour.
void write_page(const fs::path& path, std::size_t width, std::size_t height, std::uint8_t value) {
    const img::RgbImage page{std::vector<std::uint8_t>(width * height * 3, value), width, height};
    const auto bytes = img::encode_jpeg(page, 95);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(DisplayCache, KeepsACopyInItsOwnFolderUntilThePageFileChanges) {
    TempDir temp;
    const fs::path pages = temp.path() / "Volume 1 Page Images";
    fs::create_directories(pages);
    const std::string page = (pages / "page-0001.jpg").string();
    write_page(page, 64, 48, 40);
    DisplayCache cache(temp.path() / "cache" / "page-views");

    const auto info = cache.info(page);
    ASSERT_EQ(info.status, ViewStatus::ok);
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.height, 48u);

    const auto made = cache.reduced(page, 2);
    ASSERT_EQ(made.status, ViewStatus::ok);
    EXPECT_FALSE(made.from_cache);
    EXPECT_EQ(made.version, info.version);
    const auto copy = img::decode_rgb(made.jpeg, img::ImageFormat::jpeg);
    EXPECT_EQ(copy.width, 32u);
    EXPECT_EQ(copy.height, 24u);
    cache.store(page, 2, made);

    // Nothing lands beside the page; the copy is the user's alone.
    EXPECT_EQ(names_in(pages), std::set<std::string>{"page-0001.jpg"});
    EXPECT_EQ(names_in(temp.path() / "cache" / "page-views"),
              std::set<std::string>{cache.entry_path(page, 2).filename().string()});
    EXPECT_EQ(fs::status(temp.path() / "cache" / "page-views").permissions() & fs::perms::all, fs::perms::owner_all);

    const auto again = cache.reduced(page, 2);
    EXPECT_TRUE(again.from_cache);
    EXPECT_EQ(again.jpeg, made.jpeg);
    EXPECT_EQ(again.width, 64u);

    // Rewritten in place, larger and of another colour; then replaced by a
    // new file, as the program's own writes do.
    write_page(page, 80, 40, 200);
    for (int round = 0; round < 2; ++round) {
        const auto changed = cache.reduced(page, 2);
        ASSERT_EQ(changed.status, ViewStatus::ok);
        EXPECT_FALSE(changed.from_cache) << round;
        EXPECT_NE(changed.version, info.version) << round;
        const auto pixels = img::decode_rgb(changed.jpeg, img::ImageFormat::jpeg);
        EXPECT_EQ(pixels.width, 40u) << round;
        EXPECT_NEAR(pixels.pixels[0], round == 0 ? 200 : 120, 2) << round;
        EXPECT_EQ(cache.info(page).width, 80u) << round;
        cache.store(page, 2, changed);
        write_page(pages / "new.jpg", 80, 40, 120);
        fs::rename(pages / "new.jpg", page);
    }
}

TEST(DisplayCache, AnswersWhatThePathHolds) {
    TempDir temp;
    std::ofstream(temp.path() / "notes.txt") << "not an image";
    fs::create_directories(temp.path() / "folder.jpg");
    ::mkfifo((temp.path() / "pipe.jpg").c_str(), 0600);
    struct Case {
        const char* name;
        ViewStatus status;
    };
    const Case cases[] = {
        {"missing.jpg", ViewStatus::missing},
        {"folder.jpg", ViewStatus::missing},
        {"pipe.jpg", ViewStatus::missing},
        {"notes.txt", ViewStatus::unreadable},
    };
    DisplayCache cache(temp.path() / "cache");
    for (const Case& c : cases) {
        const std::string path = (temp.path() / c.name).string();
        EXPECT_EQ(cache.info(path).status, c.status) << c.name;
        EXPECT_EQ(cache.reduced(path, 4).status, c.status) << c.name;
    }
}

TEST(DisplayCache, AskersAtOnceGetTheCopyOfTheFileAsItIsNow) {
    TempDir temp;
    const std::string page = (temp.path() / "page-0001.jpg").string();
    DisplayCache cache(temp.path() / "cache");
    // Made ahead (as a page's size is asked), or by whichever asker comes
    // first while the others wait; a file changed since gives its own copy.
    for (const auto& [value, ahead] : {std::pair{40, true}, {200, false}, {120, true}}) {
        write_page(page, 800, 600, static_cast<std::uint8_t>(value));
        std::vector<quibbet::PageView> views(4);
        {
            std::vector<std::thread> askers;
            if (ahead) askers.emplace_back([&] { cache.prepare(page, 4); });
            for (auto& view : views) askers.emplace_back([&cache, &page, &view] { view = cache.reduced(page, 4); });
            for (auto& asker : askers) asker.join();
        }
        for (const auto& view : views) {
            ASSERT_EQ(view.status, ViewStatus::ok) << value;
            EXPECT_EQ(view.version, cache.info(page).version) << value;
            const auto pixels = img::decode_rgb(view.jpeg, img::ImageFormat::jpeg);
            EXPECT_EQ(pixels.width, 200u) << value;
            EXPECT_NEAR(pixels.pixels[0], value, 2) << value;
            cache.store(page, 4, view);
        }
        const auto kept = cache.reduced(page, 4);
        EXPECT_TRUE(kept.from_cache) << value;
        EXPECT_NEAR(img::decode_rgb(kept.jpeg, img::ImageFormat::jpeg).pixels[0], value, 2) << value;
    }
}
