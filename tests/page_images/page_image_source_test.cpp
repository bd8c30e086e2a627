// The page-image scheme's queries as the page-image subsystem answers them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "page_images/page_image_source.hpp"
#include "support/exif.hpp"
#include "support/failing_reads.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using quibbet::testing::bytes_read_so_far;
using quibbet::testing::ReadTrap;
using quibbet::testing::TempDir;
using quibbet::testing::with_orientation;
using quibbet::testing::write_file;
namespace img = quibbet::image;
using quibbet::platform::PageImageAnswer;
using namespace std::chrono_literals;

namespace {

// What a request was answered.
struct Answered {
    unsigned status = 0;
    std::string type;
    std::vector<std::uint8_t> body;
    bool file = false;
    bool keep = true;
};

// A request as the scheme hands it over: the page may drop it; its
// answer must come once, unless it was dropped.
class Asked final : public quibbet::platform::PageImageRequest {
public:
    void reply(PageImageAnswer answer) override {
        Answered a{answer.status_code, answer.content_type, {}, answer.fd >= 0, answer.keep};
        if (answer.fd >= 0) {
            a.body.resize(answer.size);
            EXPECT_EQ(::pread(answer.fd, a.body.data(), a.body.size(), 0), static_cast<ssize_t>(answer.size));
        } else if (answer.data) {
            const auto* data = static_cast<const std::uint8_t*>(answer.data);
            a.body.assign(data, data + answer.size);
        }
        std::lock_guard lock(mutex_);
        ++replies_;
        answered_ = std::move(a);
        changed_.notify_all();
    }
    bool dropped() const override {
        // The first time it tells so, it takes `pause` (whoever asks holds
        // what they hold meanwhile).
        if (dropped_ && !told_.exchange(true)) std::this_thread::sleep_for(pause);
        return dropped_;
    }

    void drop() { dropped_ = true; }
    std::chrono::milliseconds pause{0};
    // The answer, once there (a minute at most).
    Answered wait() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return answered_.has_value(); }));
        EXPECT_EQ(replies_, 1);
        return answered_.value_or(Answered{});
    }
    int replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

private:
    std::atomic<bool> dropped_{false};
    mutable std::atomic<bool> told_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Answered> answered_;
    int replies_ = 0;
};

std::shared_ptr<Asked> ask_info(quibbet::platform::PageImageSource& source, const fs::path& page) {
    auto asked = std::make_shared<Asked>();
    source.info(page.string(), asked);
    return asked;
}

std::shared_ptr<Asked> ask_copy(quibbet::platform::PageImageSource& source, const fs::path& page, unsigned reduce) {
    auto asked = std::make_shared<Asked>();
    source.reduced(page.string(), reduce, asked);
    return asked;
}

// A progressive gray JPEG whose one scan gives every block of `width` x
// `height` a DC of 0 (a 0 bit each): a small file whose decoder keeps
// 128 bytes of coefficients for every block of the page, whatever the
// reduction.
std::vector<std::uint8_t> progressive_dc_jpeg(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    out.insert(out.end(), 64, 1);
    const std::uint8_t frame[] = {0xFF, 0xC2, 0, 11, 8, std::uint8_t(height >> 8), std::uint8_t(height),
                                  std::uint8_t(width >> 8), std::uint8_t(width), 1, 1, 0x11, 0};
    out.insert(out.end(), std::begin(frame), std::end(frame));
    const std::uint8_t table[] = {0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(table), std::end(table));
    const std::uint8_t scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x00};
    out.insert(out.end(), std::begin(scan), std::end(scan));
    const std::size_t blocks = std::size_t((width + 7) / 8) * ((height + 7) / 8);
    out.insert(out.end(), blocks / 8, 0);
    if (blocks % 8) out.push_back(static_cast<std::uint8_t>((1 << (8 - blocks % 8)) - 1));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

std::vector<std::uint8_t> small_page(std::uint8_t value) {
    return img::encode_jpeg({std::vector<std::uint8_t>(96 * 64 * 3, value), 96, 64}, 90);
}

// Holds all the decoding memory but `room` while it lives: copies that
// need more wait for it.
struct MemoryHeld {
    explicit MemoryHeld(std::size_t room) : held(img::reserve_decode_memory(img::decode_memory_limit - room)) {}
    img::DecodeReservation held;
};

constexpr std::size_t mib = 1u << 20;

// Until the condition holds (a minute at most).
bool comes(const std::function<bool()>& condition) {
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Until the cache folder holds `name`.
bool appears(const fs::path& path) {
    return comes([&] { return fs::exists(path); });
}

// A PNG of noise, which no compression shrinks: its decode reads the file
// to its end, 64 KiB at a time (some seventy reads).
std::vector<std::uint8_t> noise_png(unsigned seed) {
    std::vector<std::uint8_t> noise(1200 * 1200 * 3);
    std::mt19937 random(seed);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    return img::encode_png(img::RgbImage{std::move(noise), 1200, 1200});
}

}  // namespace

TEST(PageImageSource, AnswersEachQueryOnceThroughItsRequest) {
    TempDir temp;
    const img::RgbImage picture{std::vector<std::uint8_t>(40 * 20 * 3, 90), 40, 20};
    const fs::path plain = temp.path() / "plain.jpg", turned = temp.path() / "turned.jpg";
    write_file(plain, img::encode_jpeg(picture, 90));
    write_file(turned, with_orientation(img::encode_jpeg(picture, 90), 6));
    std::ofstream(temp.path() / "notes.txt") << "not an image";
    fs::create_directory(temp.path() / "folder.jpg");
    auto source = quibbet::make_page_image_source(temp.path() / "cache");
    source->start();

    for (unsigned reduce : {1u, 2u, 4u, 8u}) EXPECT_TRUE(source->offers_reduction(reduce)) << reduce;
    for (unsigned reduce : {0u, 3u, 16u}) EXPECT_FALSE(source->offers_reduction(reduce)) << reduce;

    struct Case {
        fs::path page;
        unsigned reduce;  // 0: ?info
        unsigned status;
        const char* type;
        std::size_t width, height;  // of the picture sent
    };
    const Case cases[] = {
        {plain, 0, 200, "application/json", 0, 0},
        {turned, 0, 200, "application/json", 0, 0},
        // At its own size a page that needs no turning is the file itself;
        // a turned one is a copy turned upright, as at every other size.
        {plain, 1, 200, "", 40, 20},
        {turned, 1, 200, "image/jpeg", 20, 40},
        {turned, 4, 200, "image/jpeg", 5, 10},
        {plain, 2, 200, "image/jpeg", 20, 10},
        {temp.path() / "missing.jpg", 0, 404, "", 0, 0},
        {temp.path() / "missing.jpg", 1, 404, "", 0, 0},
        {temp.path() / "folder.jpg", 2, 404, "", 0, 0},
        {temp.path() / "notes.txt", 0, 415, "", 0, 0},
        {temp.path() / "notes.txt", 1, 415, "", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string what = c.page.filename().string() + (c.reduce ? " ?reduce=" + std::to_string(c.reduce) : " ?info");
        const Answered a = (c.reduce ? ask_copy(*source, c.page, c.reduce) : ask_info(*source, c.page))->wait();
        ASSERT_EQ(a.status, c.status) << what;
        if (c.status != 200) continue;
        EXPECT_EQ(a.type, c.type) << what;
        if (!c.reduce) {
            const std::string json(a.body.begin(), a.body.end());
            const bool is_turned = c.page == turned;
            EXPECT_TRUE(json.starts_with(is_turned ? R"({"width":20,"height":40,"version":")"
                                                   : R"({"width":40,"height":20,"version":")"))
                << what << ": " << json;
            continue;
        }
        // Pictures are not kept by the web view once no element shows it.
        EXPECT_FALSE(a.keep) << what;
        EXPECT_EQ(a.file, c.reduce == 1 && c.page == plain) << what;
        const auto shown = img::read_size(a.body, img::sniff_format(a.body));
        EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(c.width, c.height)) << what;
    }
}

TEST(PageImageSource, AskersAtOnceGetTheCopyOfTheFileAsItIsNow) {
    TempDir temp;
    const fs::path page = temp.path() / "page-0001.jpg";
    auto source = quibbet::make_page_image_source(temp.path() / "cache");
    // Made ahead (as a page's size is asked), or by whichever asker comes
    // first while the others wait; a file changed since gives its own copy.
    for (const auto& [value, ahead] : {std::pair{40, true}, {200, false}, {120, true}}) {
        write_file(page, img::encode_jpeg({std::vector<std::uint8_t>(800 * 600 * 3, std::uint8_t(value)), 800, 600}, 95));
        if (ahead) {
            EXPECT_EQ(ask_info(*source, page)->wait().status, 200u);
        }
        std::vector<std::shared_ptr<Asked>> asked;
        for (int i = 0; i < 4; ++i) asked.push_back(ask_copy(*source, page, 4));
        for (auto& one : asked) {
            const Answered a = one->wait();
            ASSERT_EQ(a.status, 200u) << value;
            const auto pixels = img::decode_rgb(a.body, img::ImageFormat::jpeg);
            EXPECT_EQ(pixels.width, 200u) << value;
            EXPECT_NEAR(pixels.pixels[0], value, 2) << value;
        }
    }
}

// A small page goes ahead of large ones that wait for their memory; what
// the page drops is not made (nor is the copy a request took over from a
// read-ahead), while a copy another request still waits for is.
TEST(PageImageSource, WhatWaitsForMemoryGivesWayAndWhatIsDroppedIsNotMade) {
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    TempDir temp;
    const fs::path folder = temp.path() / "cache";
    // One thread: whatever goes ahead goes ahead on it.
    auto source = quibbet::make_page_image_source(folder, quibbet::DisplayCache::default_capacity, 1);
    quibbet::DisplayCache names(folder);
    std::vector<fs::path> large;
    for (int i = 0; i < 8; ++i) {
        // 8000 x 8000: 128 MB of coefficients, even for a copy at 1/8.
        large.push_back(temp.path() / ("large-" + std::to_string(i) + ".jpg"));
        write_file(large.back(), progressive_dc_jpeg(8000, 8000 + i));
    }
    const fs::path small = temp.path() / "small.jpg", ahead = temp.path() / "ahead.jpg";
    write_file(small, small_page(90));
    write_file(ahead, small_page(150));

    std::vector<std::shared_ptr<Asked>> asked;
    std::shared_ptr<Asked> ahead_info, ahead_copy;
    {
        MemoryHeld held(32 * mib);
        for (int i = 0; i < 6; ++i) asked.push_back(ask_copy(*source, large[i], 8));
        // Two asking for one copy; the first lets go of it.
        asked.push_back(ask_copy(*source, large[6], 8));
        asked.push_back(ask_copy(*source, large[6], 8));
        // A page's size starts its copy ahead; its request takes it over
        // and is dropped.
        EXPECT_EQ(ask_info(*source, large[7])->wait().status, 200u);
        ahead_copy = ask_copy(*source, large[7], 8);
        // The small page fits beside what is held: it goes ahead.
        const Answered shown = ask_copy(*source, small, 8)->wait();
        EXPECT_EQ(shown.status, 200u);
        for (auto& one : asked) EXPECT_EQ(one->replies(), 0);
        for (int i = 0; i < 3; ++i) asked[i]->drop();
        asked[6]->drop();
        ahead_copy->drop();
    }
    for (int i = 3; i < 6; ++i) EXPECT_EQ(asked[i]->wait().status, 200u) << i;
    EXPECT_EQ(asked[7]->wait().status, 200u);
    // By now the one thread has passed every job asked before: a page's size
    // asked now comes after them.
    ahead_info = ask_info(*source, ahead);
    EXPECT_EQ(ahead_info->wait().status, 200u);
    // The copy its size started ahead is made and kept, no request needed.
    EXPECT_TRUE(appears(names.entry_path(ahead.string(), 8)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(asked[i]->replies(), 0) << i;
        EXPECT_FALSE(fs::exists(names.entry_path(large[i].string(), 8))) << i;
    }
    for (int i = 3; i < 7; ++i) EXPECT_TRUE(fs::exists(names.entry_path(large[i].string(), 8))) << i;
    EXPECT_EQ(ahead_copy->replies(), 0);
    EXPECT_FALSE(fs::exists(names.entry_path(large[7].string(), 8)));
    EXPECT_EQ(img::decode_memory_use().waiting, 0u);
}

// A copy that cannot be made is made once for all who asked for it at
// once, and not tried again for those who ask later while the file stays
// as it is; a changed file is tried again.
TEST(PageImageSource, AFailedCopyIsHandedToAllWhoAskedAndNotMadeAgain) {
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    TempDir temp;
    // Noise cut short: decoding reads all of it before it fails.
    auto png = noise_png(7);
    png.resize(png.size() * 9 / 10);
    const fs::path page = temp.path() / "cut.png";
    write_file(page, png);
    auto source = quibbet::make_page_image_source(temp.path() / "cache");

    std::vector<std::shared_ptr<Asked>> asked;
    std::uint64_t before = bytes_read_so_far();
    {
        // All of them are asked before the copy can begin.
        MemoryHeld held(0);
        EXPECT_EQ(ask_info(*source, page)->wait().status, 200u);
        for (int i = 0; i < 4; ++i) asked.push_back(ask_copy(*source, page, 8));
        std::this_thread::sleep_for(100ms);
    }
    for (auto& one : asked) EXPECT_EQ(one->wait().status, 415u);
    const std::uint64_t once = bytes_read_so_far() - before;
    EXPECT_GT(once, png.size() / 2);
    EXPECT_LT(once, png.size() * 3 / 2);

    before = bytes_read_so_far();
    EXPECT_EQ(ask_copy(*source, page, 8)->wait().status, 415u);
    EXPECT_LT(bytes_read_so_far() - before, png.size() / 10);

    // Written again: tried again.
    write_file(page, png);
    before = bytes_read_so_far();
    EXPECT_EQ(ask_copy(*source, page, 8)->wait().status, 415u);
    EXPECT_GT(bytes_read_so_far() - before, png.size() / 2);
}

// Only a file the codec refuses is told at once to those who ask next
// while it stays as it is: after a stop, a wait for memory or a read that
// failed, the next request makes the copy.
TEST(PageImageSource, OnlyAFileTheCodecRefusesIsNotTriedAgain) {
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    TempDir temp;
    const auto png = noise_png(3);
    const std::vector<std::uint8_t> cut(png.begin(), png.begin() + png.size() * 9 / 10);
    enum How { as_asked, dropped_a_little_into_it, dropped_while_waiting_for_memory };
    struct Case {
        const char* why;
        const std::vector<std::uint8_t>& page;
        How how;
        int error;       // each read of the page fails so from the tenth on
        unsigned first;  // 0: none, the request was dropped
        unsigned next;
    };
    const Case cases[] = {
        {"the codec refuses the bytes", cut, as_asked, 0, 415, 415},
        {"its one request is dropped a little into it", png, dropped_a_little_into_it, 0, 0, 200},
        {"its one request is dropped while it waits for memory", png, dropped_while_waiting_for_memory, 0, 0, 200},
        {"a read fails with EIO", png, as_asked, EIO, 500, 200},
        {"a read fails with ESTALE", png, as_asked, ESTALE, 500, 200},
    };
    auto source = quibbet::make_page_image_source(temp.path() / "cache");
    int n = 0;
    for (const Case& c : cases) {
        const fs::path page = temp.path() / ("page-" + std::to_string(n++) + ".png");
        write_file(page, c.page);
        auto first = std::make_shared<Asked>();
        {
            const ReadTrap trap(page, 10, c.how == dropped_a_little_into_it ? [first] { first->drop(); }
                                                                          : std::function<void()>(),
                                c.error);
            if (c.how == dropped_while_waiting_for_memory) {
                MemoryHeld held(0);
                source->reduced(page.string(), 8, first);
                EXPECT_TRUE(comes([] { return img::decode_memory_use().waiting > 0; })) << c.why;
                first->drop();
            } else {
                source->reduced(page.string(), 8, first);
            }
            if (c.first != 0) {
                EXPECT_EQ(first->wait().status, c.first) << c.why;
            } else if (c.how == dropped_a_little_into_it) {
                EXPECT_TRUE(comes([&] { return trap.reads() >= 10; })) << c.why;
            }
        }
        const std::uint64_t before = bytes_read_so_far();
        const Answered next = ask_copy(*source, page, 8)->wait();
        EXPECT_EQ(next.status, c.next) << c.why;
        if (next.status == 415) {
            EXPECT_LT(bytes_read_so_far() - before, png.size() / 10) << c.why;  // told at once
        }
        EXPECT_EQ(first->replies(), c.first == 0 ? 0 : 1) << c.why;
    }
}

// A request that joins a copy as it stops (the one request before it
// dropped) is answered with the copy, and so is the next one: the copy is
// made anew, not told unreadable.
TEST(PageImageSource, ARequestThatComesAsItsCopyStopsGetsTheCopy) {
    TempDir temp;
    const auto png = noise_png(4);
    // Two threads: the request that comes joins the copy from the other.
    auto source = quibbet::make_page_image_source(temp.path() / "cache", quibbet::DisplayCache::default_capacity, 2);
    for (int round = 0; round < 10; ++round) {
        const fs::path page = temp.path() / ("page-" + std::to_string(round) + ".png");
        write_file(page, png);
        auto first = std::make_shared<Asked>();
        // The copy stops as it hears the first request is dropped: the one
        // asked again meanwhile joins it then.
        first->pause = 20ms;
        std::promise<std::shared_ptr<Asked>> asking;
        auto again = asking.get_future();
        {
            // A little into the copy the page lets go of it and asks again at once.
            const ReadTrap trap(page, 10, [&] {
                first->drop();
                asking.set_value(ask_copy(*source, page, 8));
            });
            source->reduced(page.string(), 8, first);
            ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
        }
        const Answered a = again.get()->wait();
        ASSERT_EQ(a.status, 200u) << "round " << round;
        EXPECT_EQ(img::read_size(a.body, img::ImageFormat::jpeg).width, 150u);
        EXPECT_EQ(ask_copy(*source, page, 8)->wait().status, 200u) << "round " << round;
        EXPECT_EQ(first->replies(), 0);
    }
}
