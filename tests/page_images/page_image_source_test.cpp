// The page-image scheme's queries as the page-image subsystem answers them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "page_images/page_image_source.hpp"
#include "support/exif.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using quibbet::testing::TempDir;
using quibbet::testing::with_orientation;
using quibbet::testing::write_file;
namespace img = quibbet::image;
using quibbet::platform::PageImageAnswer;

namespace {

// What the reply was given; it must be given exactly once.
struct Answered {
    unsigned status = 0;
    std::string type;
    std::vector<std::uint8_t> body;
    bool file = false;
    bool keep = true;
};

template <typename Ask>
Answered ask(Ask query) {
    std::optional<Answered> got;
    int replies = 0;
    query([&](PageImageAnswer answer) {
        ++replies;
        Answered a{answer.status_code, answer.content_type, {}, answer.fd >= 0, answer.keep};
        if (answer.fd >= 0) {
            a.body.resize(answer.size);
            EXPECT_EQ(::pread(answer.fd, a.body.data(), a.body.size(), 0), static_cast<ssize_t>(answer.size));
        } else if (answer.data) {
            const auto* data = static_cast<const std::uint8_t*>(answer.data);
            a.body.assign(data, data + answer.size);
        }
        got = std::move(a);
    });
    EXPECT_EQ(replies, 1);
    return got.value_or(Answered{});
}

}  // namespace

TEST(PageImageSource, AnswersEachQueryOnceThroughItsReply) {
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
        const Answered a = ask([&](const quibbet::platform::PageImageReply& reply) {
            if (c.reduce)
                source->reduced(c.page.string(), c.reduce, reply);
            else
                source->info(c.page.string(), reply);
        });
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
        // Pictures are not kept by the web view once no element shows them.
        EXPECT_FALSE(a.keep) << what;
        EXPECT_EQ(a.file, c.reduce == 1 && c.page == plain) << what;
        const auto shown = img::read_size(a.body, img::sniff_format(a.body));
        EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(c.width, c.height)) << what;
    }
}
