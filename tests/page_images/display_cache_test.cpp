// Reduced copies of pages for the screen, kept in the cache folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "page_images/display_cache.hpp"
#include "support/exif.hpp"
#include "support/failing_reads.hpp"
#include "support/fifo.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using quibbet::testing::make_fifo;
using quibbet::testing::ReadTrap;
using quibbet::testing::read_file;
using quibbet::testing::TempDir;
using quibbet::testing::with_orientation;
using quibbet::testing::write_file;
namespace img = quibbet::image;
using quibbet::DisplayCache;
using quibbet::ViewStatus;

namespace {

// A page of one colour.
void write_page(const fs::path& path, std::size_t width, std::size_t height, std::uint8_t value) {
    const img::RgbImage page{std::vector<std::uint8_t>(width * height * 3, value), width, height};
    write_file(path, img::encode_jpeg(page, 95));
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

using Bytes = std::vector<std::uint8_t>;

// A page whose left half is red and right half blue, as stored.
img::RgbImage halves(std::size_t width, std::size_t height) {
    img::RgbImage image{std::vector<std::uint8_t>(width * height * 3), width, height};
    for (std::size_t i = 0; i < width * height; ++i) image.pixels[i * 3 + (i % width < width / 2 ? 0 : 2)] = 255;
    return image;
}

// Whether a pixel is near the colour.
bool near(const img::RgbImage& image, std::size_t x, std::size_t y, std::array<int, 3> rgb) {
    const std::uint8_t* p = &image.pixels[(y * image.width + x) * 3];
    for (int c = 0; c < 3; ++c)
        if (std::abs(p[c] - rgb[c]) > 40) return false;
    return true;
}

constexpr std::array<int, 3> red = {255, 0, 0}, blue = {0, 0, 255};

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
    write_file(temp.path() / "notes.txt", "not an image");
    fs::create_directories(temp.path() / "folder.jpg");
    make_fifo(temp.path() / "pipe.jpg");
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

// A PNG of noise, which no compression shrinks: its decode reads the file
// to its end, 64 KiB at a time.
Bytes noise_png(std::size_t side) {
    std::vector<std::uint8_t> noise(side * side * 3);
    std::uint32_t state = 7;
    for (auto& byte : noise) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    return img::encode_png(img::RgbImage{std::move(noise), side, side});
}

// What ends the making of a copy, as its view says: only bytes the codec
// refuses, read whole from the file as it was looked at, make the page
// unreadable (which the page-image source then tells those who ask next
// at once); a stop, a failed read or a file changed while read never do.
TEST(DisplayCache, OnlyBytesTheCodecRefusesMakeAPageUnreadable) {
    TempDir temp;
    const Bytes png = noise_png(1200);
    const Bytes cut(png.begin(), png.begin() + png.size() * 9 / 10);
    // The making asks whether to stop before each read of the file, and the
    // tenth read (of some seventy) is where the file changes or fails.
    enum Stop { never, from_tenth, tenth_only };
    using Change = void (*)(const fs::path&);
    const Change cut_in_half = [](const fs::path& page) { fs::resize_file(page, fs::file_size(page) / 2); };
    // Noise over the half not read yet, its times set apart from the
    // page's as a write a moment later leaves them.
    const Change written_over = [](const fs::path& page) {
        const std::size_t size = fs::file_size(page);
        quibbet::FileDescriptor file(::open(page.c_str(), O_WRONLY | O_CLOEXEC));
        const Bytes noise(size / 2, 0x5A);
        ASSERT_EQ(::pwrite(file.fd, noise.data(), noise.size(), static_cast<off_t>(size - noise.size())),
                  static_cast<ssize_t>(noise.size()));
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        ASSERT_EQ(::futimens(file.fd, times), 0);
    };
    struct Case {
        const char* why;
        const Bytes& page;
        Stop stop;
        int error;  // each read fails so from the tenth on
        Change change;
        ViewStatus status;
    };
    const Case cases[] = {
        {"the page whole", png, never, 0, nullptr, ViewStatus::ok},
        {"the codec refuses the bytes", cut, never, 0, nullptr, ViewStatus::unreadable},
        {"nobody wants the copy any more", png, from_tenth, 0, nullptr, ViewStatus::dropped},
        {"wanted again just after the stop", png, tenth_only, 0, nullptr, ViewStatus::dropped},
        {"a read fails with EIO", png, never, EIO, nullptr, ViewStatus::read_failed},
        {"a read fails with ESTALE", png, never, ESTALE, nullptr, ViewStatus::read_failed},
        {"the file is cut short while read", png, never, 0, cut_in_half, ViewStatus::read_failed},
        {"the file is written over while read", png, never, 0, written_over, ViewStatus::read_failed},
    };
    DisplayCache cache(temp.path() / "cache");
    int n = 0;
    for (const Case& c : cases) {
        const fs::path page = temp.path() / ("page-" + std::to_string(n++) + ".png");
        write_file(page, c.page);
        quibbet::FileDescriptor file(-1);
        const auto looked = cache.look(page.string(), file);
        ASSERT_EQ(looked.status, ViewStatus::ok) << c.why;
        int asks = 0;
        const auto stop = [&] {
            ++asks;
            return c.stop == from_tenth ? asks >= 10 : c.stop == tenth_only && asks == 10;
        };
        const ReadTrap trap(page, 10, c.change ? std::function<void()>([&] { c.change(page); }) : nullptr, c.error);
        const auto made = cache.make(8, looked, file.fd, stop);
        EXPECT_EQ(made.status, c.status) << c.why;
        EXPECT_EQ(made.jpeg.empty(), c.status != ViewStatus::ok) << c.why;
        EXPECT_GE(asks, 10) << c.why;  // as far as the tenth read
    }

    // A page's header alike: a read that fails is not the page's.
    const fs::path page = temp.path() / "header.png";
    write_file(page, png);
    {
        const ReadTrap trap(page, 1, nullptr, EIO);
        EXPECT_EQ(cache.info(page.string()).status, ViewStatus::read_failed);
    }
    EXPECT_EQ(cache.info(page.string()).status, ViewStatus::ok);
}

TEST(DisplayCache, WhatIsNotACopyOfItsOwnAtAnEntrysPlaceIsNeverReadNorRemoved) {
    TempDir temp;
    const std::string page = (temp.path() / "page.jpg").string();
    write_page(page, 64, 48, 40);
    // A good entry of the page in another folder, for a link to point at.
    DisplayCache elsewhere(temp.path() / "elsewhere");
    elsewhere.store(page, 4, elsewhere.reduced(page, 4));
    const fs::path good = elsewhere.entry_path(page, 4);
    const Bytes good_bytes = read_file(good);
    ASSERT_FALSE(good_bytes.empty());

    const char* kinds[] = {"FIFO", "link to a good entry", "dangling link", "socket", "empty folder", "file"};
    for (const std::string kind : kinds) {
        const fs::path folder = temp.path() / ("cache " + kind);
        fs::create_directories(folder);
        DisplayCache cache(folder);
        const fs::path entry = cache.entry_path(page, 4);
        if (kind == "FIFO") {
            make_fifo(entry);
        } else if (kind == "link to a good entry") {
            fs::create_symlink(good, entry);
        } else if (kind == "dangling link") {
            fs::create_symlink(temp.path() / "nothing", entry);
        } else if (kind == "socket") {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(entry.string().size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, entry.c_str());
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(listener);
        } else if (kind == "empty folder") {
            fs::create_directory(entry);
        } else {
            write_file(entry, "a file of someone else's");
        }
        const auto type = fs::symlink_status(entry).type();
        bool waited = false;
        // Asked for twice, kept between: made each time, the thing left as it was.
        const auto view = quibbet::testing::without_waiting_on(
            entry,
            [&] {
                cache.store(page, 4, cache.reduced(page, 4));
                return cache.reduced(page, 4);
            },
            waited);
        EXPECT_FALSE(waited) << kind;
        ASSERT_EQ(view.status, ViewStatus::ok) << kind;
        EXPECT_FALSE(view.from_cache) << kind;
        EXPECT_EQ(img::decode_rgb(view.jpeg, img::ImageFormat::jpeg).width, 16u) << kind;
        EXPECT_EQ(fs::symlink_status(entry).type(), type) << kind;
        if (kind == "file") {
            const std::string_view theirs = "a file of someone else's";
            EXPECT_EQ(read_file(entry), Bytes(theirs.begin(), theirs.end()));
        }
        EXPECT_EQ(read_file(good), good_bytes) << kind;
        // Nothing else is left behind in the folder.
        EXPECT_EQ(names_in(folder), std::set<std::string>{entry.filename().string()}) << kind;
    }
}

TEST(DisplayCache, APageIsUprightAtEverySizeAndOnlyOneThatNeedsNoTurningIsTheFileItself) {
    TempDir temp;
    DisplayCache cache(temp.path() / "cache");
    const img::RgbImage stored = halves(40, 20);
    struct Case {
        const char* name;
        Bytes bytes;
        // The stored left half's place once upright: 0 none (not turned), 1 top, 2 bottom.
        int red;
    };
    const Case cases[] = {
        {"plain.png", img::encode_png(stored), 0},
        {"one.png", with_orientation(img::encode_png(stored), 1), 0},
        {"six.png", with_orientation(img::encode_png(stored), 6), 1},
        {"eight.png", with_orientation(img::encode_png(stored), 8), 2},
        {"plain.jpg", img::encode_jpeg(stored, 95), 0},
        {"six.jpg", with_orientation(img::encode_jpeg(stored, 95), 6), 1},
    };
    for (const Case& c : cases) {
        const std::string page = (temp.path() / c.name).string();
        write_file(page, c.bytes);
        const auto info = cache.info(page);
        ASSERT_EQ(info.status, ViewStatus::ok) << c.name;
        EXPECT_EQ(std::pair(info.width, info.height), c.red ? std::pair(20ul, 40ul) : std::pair(40ul, 20ul)) << c.name;
        const auto whole = cache.reduced(page, 1);
        ASSERT_EQ(whole.status, ViewStatus::ok) << c.name;
        if (!c.red) {
            // The file itself, from its first byte.
            ASSERT_TRUE(whole.file) << c.name;
            EXPECT_TRUE(whole.jpeg.empty()) << c.name;
            EXPECT_EQ(whole.stamp.size, c.bytes.size()) << c.name;
            Bytes served(c.bytes.size());
            EXPECT_EQ(::pread(whole.file->fd, served.data(), served.size(), 0), ssize_t(served.size())) << c.name;
            EXPECT_EQ(served, c.bytes) << c.name;
            continue;
        }
        EXPECT_FALSE(whole.file) << c.name;
        for (unsigned reduce : {1u, 2u}) {
            for (int round = 0; round < 2; ++round) {
                const std::string what = std::string(c.name) + " / " + std::to_string(reduce) + " / " +
                                         (round ? "kept" : "made");
                const auto view = cache.reduced(page, reduce);
                ASSERT_EQ(view.status, ViewStatus::ok) << what;
                EXPECT_EQ(view.from_cache, round == 1) << what;
                const auto copy = img::decode_rgb(view.jpeg, img::ImageFormat::jpeg);
                ASSERT_EQ(std::pair(copy.width, copy.height), std::pair(20ul / reduce, 40ul / reduce)) << what;
                const auto& top = c.red == 1 ? red : blue;
                const auto& bottom = c.red == 1 ? blue : red;
                EXPECT_TRUE(near(copy, copy.width / 2, 1, top)) << what;
                EXPECT_TRUE(near(copy, copy.width / 2, copy.height - 2, bottom)) << what;
                cache.store(page, reduce, view);
            }
        }
    }
}

TEST(DisplayCache, ASameSizeRewriteWithItsTimesPutBackGivesANewCopy) {
    // A copy of one colour, then the page rewritten in place with another
    // of the same size and its times put back as `touch -r` does: in the
    // same run, and after a restart.
    Bytes first = img::encode_jpeg({std::vector<std::uint8_t>(64 * 48 * 3, 40), 64, 48}, 95);
    Bytes second = img::encode_jpeg({std::vector<std::uint8_t>(64 * 48 * 3, 200), 64, 48}, 95);
    // Bytes after the end of the image are no part of it.
    const std::size_t size = std::max(first.size(), second.size());
    first.resize(size);
    second.resize(size);
    for (const bool restart : {false, true}) {
        TempDir temp;
        const fs::path page = temp.path() / "page.jpg";
        const fs::path folder = temp.path() / "cache";
        write_file(page, first);
        auto cache = std::make_unique<DisplayCache>(folder);
        const auto before = cache->reduced(page, 2);
        ASSERT_EQ(before.status, ViewStatus::ok);
        cache->store(page, 2, before);
        ASSERT_TRUE(cache->reduced(page, 2).from_cache);

        struct stat was {};
        ASSERT_EQ(::stat(page.c_str(), &was), 0);
        write_file(page, second);
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        struct stat now {};
        // The change time moves on with the clock's next tick at the latest.
        for (int tries = 0; tries < 1000; ++tries) {
            ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
            ASSERT_EQ(::stat(page.c_str(), &now), 0);
            if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(std::tuple(now.st_size, now.st_ino, now.st_dev, now.st_mtim.tv_sec, now.st_mtim.tv_nsec),
                  std::tuple(was.st_size, was.st_ino, was.st_dev, was.st_mtim.tv_sec, was.st_mtim.tv_nsec));
        ASSERT_NE(std::pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec), std::pair(was.st_ctim.tv_sec, was.st_ctim.tv_nsec));

        if (restart) cache = std::make_unique<DisplayCache>(folder);
        EXPECT_NE(cache->info(page).version, before.version) << restart;
        const auto after = cache->reduced(page, 2);
        ASSERT_EQ(after.status, ViewStatus::ok) << restart;
        EXPECT_FALSE(after.from_cache) << restart;
        EXPECT_NE(after.version, before.version) << restart;
        EXPECT_NEAR(img::decode_rgb(after.jpeg, img::ImageFormat::jpeg).pixels[0], 200, 2) << restart;
    }
}

namespace {

// An entry as the cache writes it: a header of 14 fields of 8 bytes (the
// magic, the page's stamp of five, the reduction, the page's and the
// copy's sides, the path's and the JPEG's lengths, a CRC-32), the path,
// the JPEG.
constexpr std::size_t entry_header = 112;
enum Field : std::size_t { page_width = 56, page_height = 64, copy_width = 72, copy_height = 80, jpeg_size = 96, crc = 104 };

void set_field(Bytes& entry, Field field, std::uint64_t value) { std::memcpy(&entry[field], &value, 8); }

std::uint64_t field(const Bytes& entry, Field at) {
    std::uint64_t value;
    std::memcpy(&value, &entry[at], 8);
    return value;
}

// Its CRC made to fit what it holds now, as only a forger would.
void reseal(Bytes& entry) {
    set_field(entry, crc, 0);
    set_field(entry, crc, libdeflate_crc32(0, entry.data(), entry.size()));
}

void replace_picture(Bytes& entry, const Bytes& jpeg) {
    entry.resize(entry.size() - field(entry, jpeg_size));
    entry.insert(entry.end(), jpeg.begin(), jpeg.end());
    set_field(entry, jpeg_size, jpeg.size());
}

}  // namespace

TEST(DisplayCache, AnEntryThatDoesNotMatchItsPageIsMadeAnew) {
    TempDir temp;
    const fs::path folder = temp.path() / "cache";
    const std::string page = (temp.path() / "page.jpg").string();
    const std::string other = (temp.path() / "other.jpg").string();
    write_page(page, 64, 48, 40);
    write_page(other, 64, 48, 200);
    Bytes good, quarter, others;
    {
        DisplayCache cache(folder);
        for (const auto& [path, reduce, bytes] :
             {std::tuple{page, 2u, &good}, {page, 4u, &quarter}, {other, 2u, &others}}) {
            cache.store(path, reduce, cache.reduced(path, reduce));
            *bytes = read_file(cache.entry_path(path, reduce));
            ASSERT_GT(bytes->size(), entry_header + page.size()) << path;
        }
    }
    const Bytes small_picture = img::encode_jpeg({std::vector<std::uint8_t>(10 * 10 * 3, 40), 10, 10}, 90);
    const Bytes forged_picture = img::encode_jpeg({std::vector<std::uint8_t>(40 * 20 * 3, 40), 40, 20}, 90);
    struct Case {
        const char* what;
        Bytes entry;
    };
    std::vector<Case> cases = {
        {"cut short", Bytes(good.begin(), good.end() - 10)},
        {"cut short, its length mended", Bytes(good.begin(), good.end() - 10)},
        {"a byte of its picture changed", good},
        {"the page's width edited", good},
        {"resealed with a picture of another size", good},
        {"resealed with another page size and a picture of that", good},
        {"the copy at a quarter in the place of the half", quarter},
        {"another page's copy in its place", others},
        {"resealed with a picture far longer than its pixels", good},
    };
    set_field(cases[1].entry, jpeg_size, field(good, jpeg_size) - 10);
    cases[2].entry[good.size() - 100] ^= 0x55;
    set_field(cases[3].entry, page_width, 80);
    replace_picture(cases[4].entry, small_picture);
    reseal(cases[4].entry);
    replace_picture(cases[5].entry, forged_picture);
    for (const auto& [at, value] : {std::pair{page_width, 80}, {page_height, 40}, {copy_width, 40}, {copy_height, 20}})
        set_field(cases[5].entry, at, value);
    reseal(cases[5].entry);
    // Its picture followed by more than its pixels would ever take: never read.
    Bytes padded(good.end() - static_cast<std::ptrdiff_t>(field(good, jpeg_size)), good.end());
    padded.resize(padded.size() + 4 * 32 * 24 + 65536, 0);
    replace_picture(cases[8].entry, padded);
    reseal(cases[8].entry);

    for (const Case& c : cases) {
        // Each as a run finds it at its start, knowing nothing of the page yet.
        DisplayCache cache(folder);
        write_file(cache.entry_path(page, 2), c.entry);
        const auto view = cache.reduced(page, 2);
        ASSERT_EQ(view.status, ViewStatus::ok) << c.what;
        EXPECT_FALSE(view.from_cache) << c.what;
        const auto copy = img::decode_rgb(view.jpeg, img::ImageFormat::jpeg);
        EXPECT_EQ(std::pair(copy.width, copy.height), std::pair(32ul, 24ul)) << c.what;
        EXPECT_NEAR(copy.pixels[0], 40, 2) << c.what;
        // The page's size is the page's own.
        EXPECT_EQ(std::pair(view.width, view.height), std::pair(64ul, 48ul)) << c.what;
        const auto info = cache.info(page);
        EXPECT_EQ(std::pair(info.width, info.height), std::pair(64ul, 48ul)) << c.what;
        // Made anew, it serves again.
        cache.store(page, 2, view);
        EXPECT_TRUE(cache.reduced(page, 2).from_cache) << c.what;
    }
}

TEST(DisplayCache, KeepsItsCapDuringARunLeastRecentlyUsedFirst) {
    TempDir temp;
    const fs::path folder = temp.path() / "cache";
    std::vector<std::string> pages;
    for (int i = 0; i < 12; ++i) {
        pages.push_back((temp.path() / ("page-" + std::to_string(10 + i) + ".jpg")).string());
        write_page(pages.back(), 96, 96, static_cast<std::uint8_t>(20 * i));
    }
    auto folder_bytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& item : fs::directory_iterator(folder)) total += item.file_size();
        return total;
    };
    std::uintmax_t entry_size;
    {
        TempDir measure;
        DisplayCache probe(measure.path());
        probe.store(pages[0], 2, probe.reduced(pages[0], 2));
        entry_size = fs::file_size(probe.entry_path(pages[0], 2));
    }
    // Room for four copies (and a little): five take it over.
    DisplayCache cache(folder, entry_size * 4 + entry_size / 2);
    // Uses a second apart, long ago, whatever the grain of the clock.
    auto used = [&](const std::string& page, int second) {
        const struct timespec at = {1000000000 + second, 0};
        const struct timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, cache.entry_path(page, 2).c_str(), times, 0), 0);
    };
    for (int i = 0; i < 12; ++i) {
        cache.store(pages[i], 2, cache.reduced(pages[i], 2));
        EXPECT_LE(folder_bytes(), entry_size * 4 + entry_size / 2) << i;
        EXPECT_TRUE(fs::exists(cache.entry_path(pages[i], 2))) << i;
        if (i != 0) used(pages[i], i);
        // The first page is looked at again and again: its copy stays.
        if (i == 0) used(pages[0], 0);
        if (i >= 1) {
            ASSERT_TRUE(cache.reduced(pages[0], 2).from_cache) << i;
        }
    }
    std::set<std::string> kept;
    for (int i = 0; i < 12; ++i)
        if (fs::exists(cache.entry_path(pages[i], 2))) kept.insert(fs::path(pages[i]).filename().string());
    // Each time five took it over, the two least recently used of them went.
    EXPECT_EQ(kept, (std::set<std::string>{"page-10.jpg", "page-19.jpg", "page-20.jpg", "page-21.jpg"}));
}

TEST(DisplayCache, TemporaryFilesOfARunThatEndedWhileWritingGoAtTheNextStart) {
    TempDir temp;
    const fs::path folder = temp.path() / "cache";
    std::vector<std::string> pages;
    std::uintmax_t entry_size = 0;
    {
        DisplayCache earlier(folder);
        for (int i = 0; i < 6; ++i) {
            pages.push_back((temp.path() / ("page-" + std::to_string(i) + ".jpg")).string());
            write_page(pages.back(), 96, 96, static_cast<std::uint8_t>(30 * i));
            earlier.store(pages.back(), 2, earlier.reduced(pages.back(), 2));
            entry_size = fs::file_size(earlier.entry_path(pages.back(), 2));
            const struct timespec at = {1000000000 + i, 0};
            const struct timespec times[2] = {at, at};
            ::utimensat(AT_FDCWD, earlier.entry_path(pages.back(), 2).c_str(), times, 0);
        }
    }
    // What a run killed while writing leaves: a copy's header and a part of
    // the rest.
    const fs::path stale = folder / ".new-00000000deadbeef-3";
    Bytes half = read_file(folder / fs::directory_iterator(folder)->path().filename());
    half.resize(entry_header);
    write_file(stale, half);
    fs::resize_file(stale, 64 << 20);

    const std::uintmax_t capacity = entry_size * 4 + entry_size / 2;
    auto copies = [&] {
        std::uintmax_t total = 0;
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.path().extension() != ".page") continue;
            total += item.file_size();
            names.insert(item.path().filename().string());
        }
        EXPECT_LE(total, capacity);
        return names;
    };
    DisplayCache cache(folder, capacity);
    auto name = [&](const std::string& page) { return cache.entry_path(page, 2).filename().string(); };
    cache.tidy();
    EXPECT_FALSE(fs::exists(stale));
    // The earlier run's copies are over this run's cap: the least recently
    // used go at once.
    EXPECT_EQ(copies(), (std::set<std::string>{name(pages[3]), name(pages[4]), name(pages[5])}));
    const std::string page = (temp.path() / "page-new.jpg").string();
    write_page(page, 96, 96, 250);
    cache.store(page, 2, cache.reduced(page, 2));
    EXPECT_EQ(copies(), (std::set<std::string>{name(pages[3]), name(pages[4]), name(pages[5]), name(page)}));
}

TEST(DisplayCache, RemovesOnlyFilesOfItsOwn) {
    // Files of the user's whose names look like the cache's own, with a
    // copy's header or without, a folder of them, and pages to show.
    struct Case {
        const char* what;
        bool linked;  // the cache's folder is a link to the user's folder
    };
    const Case cases[] = {{"its folder a link to the user's", true}, {"the user's files in its own folder", false}};
    for (const Case& c : cases) {
        TempDir temp;
        std::vector<std::string> pages;
        for (int i = 0; i < 6; ++i) {
            pages.push_back((temp.path() / ("page-" + std::to_string(i) + ".jpg")).string());
            write_page(pages.back(), 96, 96, static_cast<std::uint8_t>(40 * i));
        }
        Bytes copy;
        {
            TempDir other;
            DisplayCache elsewhere(other.path() / "cache");
            elsewhere.store(pages[0], 2, elsewhere.reduced(pages[0], 2));
            copy = read_file(elsewhere.entry_path(pages[0], 2));
        }
        const fs::path user = temp.path() / "Scans";
        const fs::path folder = temp.path() / "cache";
        fs::create_directories(user);
        if (c.linked)
            fs::create_directory_symlink(user, folder);
        else
            fs::create_directories(folder);
        const fs::path theirs = c.linked ? user : folder;
        std::map<std::string, Bytes> files = {
            {"0123456789abcdef-2.page", Bytes(5000, 'x')},
            {".new-0123456789abcdef-7", Bytes(5000, 'y')},
            {".new-1234", Bytes(10, 'z')},
            {"notes.txt", Bytes(20, 'n')},
        };
        // In a folder the cache may not use, not even a copy of its own goes.
        if (c.linked) files["fedcba9876543210-2.page"] = copy;
        for (const auto& [name, bytes] : files) write_file(theirs / name, bytes);
        const auto before = names_in(user);

        // Room for two copies: every page kept takes the folder over it.
        DisplayCache cache(folder, copy.size() * 2);
        cache.tidy();
        for (const auto& page : pages) {
            const auto view = cache.reduced(page, 2);
            ASSERT_EQ(view.status, ViewStatus::ok) << c.what;
            cache.store(page, 2, view);
        }
        for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(theirs / name), bytes) << c.what << ": " << name;
        if (c.linked) {
            // Nothing is written there either, and the link stays.
            EXPECT_EQ(names_in(user), before) << c.what;
            EXPECT_TRUE(fs::is_symlink(folder)) << c.what;
        } else {
            // Its own copies are kept beside them, within the cap.
            EXPECT_TRUE(fs::exists(cache.entry_path(pages.back(), 2))) << c.what;
            EXPECT_LT(names_in(folder).size(), files.size() + pages.size()) << c.what;
        }
    }
}
