// What a capture server answers: the page, its routes, and photo uploads
// from the first byte of the body to the saved page file and the event.
#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <thread>

#include <httplib.h>

#include "camera_server/camera_requests.hpp"
#include "camera_test_support.hpp"
#include "support/exif.hpp"

namespace quibbet::testing {
namespace {

using namespace std::chrono_literals;

// Runs a capture server on the loopback interface and checks its answers over HTTP, along with the
// page files, window events and standard-error lines that each upload leaves behind. The fixture
// starts one server for the window "doc-a" and a client for it; tests post photos through that
// client, or write raw requests to a socket where the exact bytes or timing matter. The server
// runs inside the test process, so capturing standard error or lowering a process limit affects it
// too. Page numbers start at 1 for each test, and several tests rely on that to show that a failed
// upload used none.
constexpr const char* token = "Tok3n";
const std::string page = "/c/Tok3n";
const std::string photo = "/c/Tok3n/photo";

class CameraRequests : public CameraFixture {
protected:
    // The base fixture is set up first, since start() and the client depend on it. The client
    // needs the port that start() returns.
    void SetUp() override {
        CameraFixture::SetUp();
        endpoint = start("doc-a", token);
        client = std::make_unique<httplib::Client>("127.0.0.1", endpoint.port);
        client->set_read_timeout(10, 0);
    }

    // The body is always declared as image/jpeg, even when it is a PNG or plain text. Tests that
    // expect a .png file or a 415 therefore also show that the format is taken from the bytes, not
    // from the header. Without a rotate value the header is left out altogether, which is
    // different from sending it empty.
    httplib::Result post(std::string_view body, std::optional<std::string> rotate = std::nullopt) {
        httplib::Headers headers;
        if (rotate) headers.emplace("X-Quibbet-Rotate", *rotate);
        return client->Post(photo.c_str(), headers, body.data(), body.size(), "image/jpeg");
    }

    void expect_still_serving() {
        auto result = client->Get(page.c_str());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
    }

    // Directory iteration has no fixed order, so the names are sorted before tests compare them
    // with a list. A folder that doesn't exist counts as empty, so tests can call this when
    // nothing was saved.
    std::vector<std::string> page_files() {
        std::vector<std::string> names;
        if (!std::filesystem::exists(out_dir)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(out_dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    CameraEndpoint endpoint;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(CameraRequests, ServesThePageOnlyForAGetOfTheTokenPath) {
    for (const std::string& path : {page, page + "/", page + "?from=qr&x=1"}) {
        auto result = client->Get(path.c_str());
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 200) << path;
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(result->body, capture_page_html);
    }

    struct Case {
        const char* why;
        std::string request_line;
    };
    for (const auto& c : std::vector<Case>{
             {"token in another letter case", "GET /c/tok3n HTTP/1.1"},
             {"HEAD of the page", "HEAD /c/Tok3n HTTP/1.1"},
             {"POST of the page", "POST /c/Tok3n HTTP/1.1"},
             {"GET of the upload path", "GET /c/Tok3n/photo HTTP/1.1"},
             {"another token", "GET /c/Tok3nX HTTP/1.1"},
             {"the root", "GET / HTTP/1.1"},
         }) {
        // Written by hand so that the method and path reach the server exactly as in the table.
        // "Connection: close" asks the server to end the connection after its answer.
        const std::string answer = raw_exchange(endpoint.port, c.request_line + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << c.why << ": " << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.why;
        // An answer to HEAD carries no body, so only its status and headers are checked. For the
        // others, the blank line in the expected ending shows that the body is exactly "not
        // found".
        if (!c.request_line.starts_with("HEAD")) {
            EXPECT_TRUE(answer.ends_with("\r\n\r\nnot found")) << c.why;
        }
    }
}

// Four uploads holding the token that send 16 KiB every 9.5 s would hold
// all four workers for minutes if a worker read their bodies: the page and
// a normal upload must be served beside them at once.
TEST_F(CameraRequests, TricklingUploadsNeitherStarveThePageNorOtherUploads) {
    struct Trickles {
        std::atomic<bool> done = false;
        std::vector<int> sockets;
        std::vector<std::thread> senders;
        // Runs on an early return from a failed ASSERT as well, where a thread still joinable
        // would end the process. The sockets are closed only after the joins, so no sender writes
        // to a descriptor number that has been closed and perhaps reused.
        ~Trickles() {
            done = true;
            for (auto& sender : senders) sender.join();
            for (int fd : sockets) ::close(fd);
        }
    } trickles;
    const std::string step(16 * 1024, 'x');
    for (int i = 0; i < 4; ++i) {
        const int fd = connect_loopback(endpoint.port);
        ASSERT_GE(fd, 0);
        trickles.sockets.push_back(fd);
        // 41943040 is 40 MiB, the largest length accepted, so the server takes the upload and goes
        // on waiting for its body.
        send_bytes(fd, "POST /c/Tok3n/photo HTTP/1.1\r\nHost: x\r\nContent-Length: 41943040\r\n\r\n");
        trickles.senders.emplace_back([fd, &step, &done = trickles.done] {
            while (!done) {
                send_bytes(fd, step);
                // 38 ticks of 250 ms make the 9.5 s between steps. Sleeping in short ticks lets a
                // sender notice `done` within about a quarter of a second, so the joins stay
                // quick.
                for (int tick = 0; tick < 38 && !done; ++tick) std::this_thread::sleep_for(250ms);
            }
        });
    }
    std::this_thread::sleep_for(500ms);  // every trickle has sent its first 16 KiB

    const auto started = std::chrono::steady_clock::now();
    // Longer than the 5 s checked below, so an answer that is merely slow fails on the time check
    // instead of looking like a lost connection.
    client->set_read_timeout(30, 0);
    auto got_page = client->Get(page.c_str());
    ASSERT_TRUE(got_page) << "no page while four uploads trickle";
    EXPECT_EQ(got_page->status, 200);
    auto uploaded = post(bytes_text(small_png()));
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->body, R"({"seq":1})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the page and the upload waited for the trickles";
    EXPECT_EQ(page_files(), std::vector<std::string>{"page-0001.png"});
}

TEST_F(CameraRequests, PhotosAreNumberedSavedAndAnnouncedToTheirWindow) {
    // A second window's server runs at the same time, so the label checks below would catch an
    // event sent to the wrong window.
    const CameraEndpoint other = start("doc-b", "Other1");
    const auto png = small_png();
    const auto jpeg = image::encode_jpeg(two_halves(16, 8, {200, 30, 30}, {30, 30, 200}), 90);

    auto first = post(bytes_text(png));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, R"({"seq":1})");
    EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
    auto second = post(bytes_text(jpeg), "0");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, R"({"seq":2})");

    EXPECT_EQ(page_files(), (std::vector<std::string>{"page-0001.png", "page-0002.jpg"}));
    EXPECT_EQ(read_file(out_dir / "page-0001.png"), png);
    EXPECT_EQ(read_file(out_dir / "page-0002.jpg"), jpeg) << "an upright JPEG is saved byte for byte";

    const auto events = app.emitted_events();
    ASSERT_EQ(events.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].label, "doc-a");
        EXPECT_EQ(events[i].event, "camera-photo");
    }
    // The path is pasted in unescaped, so this comparison holds only while the temporary folder's
    // path has no character that JSON escapes, such as a quote or a backslash.
    EXPECT_EQ(events[0].payload.dump(), R"({"path":")" + (out_dir / "page-0001.png").string() + R"(","seq":1})");
    EXPECT_EQ(events[1].payload["seq"], 2);
    (void)other;
}

TEST_F(CameraRequests, APhotoInAFolderWhoseNameIsNotUtf8IsAnnouncedByItsPath) {
    // "生データ" in Shift-JIS, as unzip leaves it: the window shows the photo by
    // the path it is told, so the path must name the file.
    out_dir = out_dir.parent_path() / "\x90\xB6\x83\x66\x81\x5B\x83\x5E Page Images";
    // Started after out_dir was changed, so that this server saves into the new folder. The
    // fixture's client still talks to the "doc-a" server, hence the separate client below.
    const CameraEndpoint elsewhere = start("doc-c", "Else1");
    httplib::Client to_it("127.0.0.1", elsewhere.port);
    const auto png = small_png();
    const std::string body = bytes_text(png);
    auto saved = to_it.Post("/c/Else1/photo", body.data(), body.size(), "image/png");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    const auto events = app.emitted_events();
    ASSERT_EQ(events.size(), 1u);
    // Compared as the string's raw bytes, because the folder's name is not valid UTF-8 and any
    // replacement of its bytes would name another file.
    EXPECT_EQ(events[0].payload["path"].get<std::string>(), (out_dir / "page-0001.png").string());
    EXPECT_EQ(read_file(out_dir / "page-0001.png"), png);
}

TEST_F(CameraRequests, RefusedUploadsLeaveNoFileAndTheServerGoesOn) {
    const auto png = small_png();
    // The explicit length is needed because the data contains zero bytes; without it the string
    // would end at the first one, after 7 bytes.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    // Begins with the JPEG signature, so it gets past format detection and fails only when it is
    // read as a JPEG.
    const std::string broken_jpeg = "\xFF\xD8\xFF\xE0 this is no JPEG at all";
    struct Case {
        const char* why;
        std::string body;
        std::optional<std::string> rotate;
        int status;
        const char* text;
        const char* stderr_line;  // expected on standard error, or empty
    };
    // Both rotation rows carry a body that is no image, yet expect 400 and not 415: the header is
    // judged first. The cut PNG keeps its signature and is sent with a turn of 90, which forces
    // the server to decode it. Where the expected log text ends in ": ", the rest is the decoder's
    // own wording and is left open.
    const std::vector<Case> cases = {
        {"rotation of 45", "plain text", "45", 400, "that rotation isn't a quarter turn",
         "camera: rejecting upload: X-Quibbet-Rotate: \"45\" isn't a quarter turn\n"},
        {"rotation checked before the format", "plain text", "90.0", 400, "that rotation isn't a quarter turn",
         "camera: rejecting upload: X-Quibbet-Rotate: \"90.0\" isn't a quarter turn\n"},
        {"not an image", "plain text", std::nullopt, 415, "that file isn't a JPEG or PNG",
         "camera: rejecting upload: the image format could not be determined\n"},
        {"empty body", "", std::nullopt, 415, "that file isn't a JPEG or PNG",
         "camera: rejecting upload: the image format could not be determined\n"},
        {"GIF", gif, std::nullopt, 415, "that file isn't a JPEG or PNG",
         "camera: rejecting upload: unsupported image format GIF\n"},
        {"broken JPEG", broken_jpeg, std::nullopt, 415, "that file isn't a JPEG or PNG",
         "camera: rejecting upload: not a readable JPEG: "},
        {"broken PNG to turn", bytes_text(png).substr(0, 40), "90", 415, "that file isn't a JPEG or PNG",
         "camera: rejecting upload: couldn't decode: "},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto result = post(c.body, c.rotate);
        // Capture ends before the ASSERT, so a failed request doesn't leave standard error
        // redirected. As the text is collected as soon as the answer arrives, the server must log
        // a refusal before it answers.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << c.why;
        EXPECT_EQ(result->status, c.status) << c.why;
        EXPECT_EQ(result->body, c.text) << c.why;
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.why;
        EXPECT_TRUE(err.starts_with(c.stderr_line)) << c.why << ": " << err;
        expect_still_serving();
    }
    EXPECT_TRUE(page_files().empty());
    EXPECT_TRUE(app.emitted_events().empty());

    // The same server then numbers a good photo 1.
    auto saved = post(bytes_text(png));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->body, R"({"seq":1})") << "refused uploads take no page number";
}

TEST(RotationHeader, QuarterTurnsAndRefusals) {
    struct Case {
        std::optional<std::string> value;
        int turns;  // -1: refused
    };
    // An absent or blank header means no turn. Space around the value is trimmed, including the
    // non-ASCII spaces, but the rest must match exactly: "090" and "+90" are refused though they
    // equal 90 as numbers. The literal with "180" is split because a hex escape takes every hex
    // digit that follows it, so "\xA0180" would be read as one escape.
    for (const auto& [value, turns] : std::vector<Case>{
             {std::nullopt, 0}, {"", 0}, {"0", 0}, {"90", 1}, {"180", 2}, {"270", 3},
             {" \t90\t ", 1}, {"\xC2\xA0" "180\xE3\x80\x80", 2},  // no-break and ideographic spaces
             {"360", -1}, {"-90", -1}, {"+90", -1}, {"090", -1}, {"90.0", -1}, {"9 0", -1},
         }) {
        const auto result = quarter_turns_for(value);
        if (turns < 0)
            EXPECT_FALSE(result.ok()) << *value;
        else
            EXPECT_EQ(result.value(), turns) << value.value_or("(absent)");
    }
    // Quotes, backslashes and control characters are escaped in the message, so a header value
    // can't break up the log line it ends up in.
    EXPECT_EQ(quarter_turns_for("a\"b\\c\x01").error(),
              "X-Quibbet-Rotate: \"a\\\"b\\\\c\\u{1}\" isn't a quarter turn");
}

TEST_F(CameraRequests, OnlyTheFirstRotationHeaderCountsWhateverItsCase) {
    const auto png = bytes_text(small_png());
    // Sent raw so that the order and letter case of the two headers are certain. In the first
    // request 45 comes first and is refused despite the valid 90 after it; in the second, 180
    // comes first and the bad 45 is ignored.
    const std::string head = "POST /c/Tok3n/photo HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(png.size()) + "\r\n";
    EXPECT_TRUE(raw_exchange(endpoint.port, head + "x-quibbet-rotate: 45\r\nX-Quibbet-Rotate: 90\r\n\r\n" + png)
                    .starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(raw_exchange(endpoint.port, head + "x-quibbet-rotate: 180\r\nX-Quibbet-Rotate: 45\r\n\r\n" + png)
                    .starts_with("HTTP/1.1 200 "));
    // The refused request took no number, so the turned photo is page 1. pixels[0] is the red
    // value of the top left pixel, and 0 there means that the red half has moved away.
    const auto turned = image::decode_rgb(read_file(out_dir / "page-0001.png"), image::ImageFormat::png);
    EXPECT_EQ(turned.pixels[0], 0) << "turned upside down: the blue half now on the left";
}

TEST_F(CameraRequests, TooLargeUploadsAreRefused) {
    // A declared length one past the limit is refused before any body is sent.
    const std::string answer = raw_exchange(
        endpoint.port, "POST /c/Tok3n/photo HTTP/1.1\r\nContent-Length: 41943041\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthat image is too large"));
    // The client asked whether to go on before sending the body. Finding no "100 Continue" shows
    // that it was turned down on the declared length alone.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    expect_still_serving();

    // A chunked body without a length is cut off once it passes the limit.
    std::size_t sent = 0;
    // A content provider given no length makes the client send the body in chunks, so the server
    // can find out its size only by counting.
    auto result = client->Post(
        photo.c_str(),
        [&](std::size_t, httplib::DataSink& sink) {
            static const std::string block(1 << 20, 'x');
            // Stops once at least 1 MiB more than the limit has been sent. With a limit of 40 MiB
            // that is after 41 blocks, so the server is sure to see the limit passed before the
            // body ends.
            if (sent >= MAX_UPLOAD_BYTES + block.size()) {
                sink.done();
                return true;
            }
            sent += block.size();
            return sink.write(block.data(), block.size());
        },
        "image/jpeg");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 413);
    EXPECT_EQ(result->body, "that image is too large");
    expect_still_serving();
    EXPECT_TRUE(page_files().empty());
}

TEST_F(CameraRequests, InterruptedUploadIsAnsweredAndLogged) {
    const int fd = connect_loopback(endpoint.port);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStderr();
    // Promises 100 bytes and sends 9. Shutting down only the sending side then tells the server
    // that no more will come, while the socket can still receive its answer.
    send_bytes(fd, "POST /c/Tok3n/photo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
    ::shutdown(fd, SHUT_WR);
    const std::string answer = read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_TRUE(answer.ends_with("upload interrupted"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "camera: reading upload failed: the connection closed before the whole body arrived\n");
}

TEST_F(CameraRequests, JpegIsTurnedByItsOrientationThenByTheRotation) {
    const auto plain = image::encode_jpeg(two_halves(32, 16, {230, 20, 20}, {20, 20, 230}), 95);
    // Orientation 6 means that the stored pixels need a quarter turn clockwise to be upright. The
    // stored image is 32 by 16 with red on the left; upright it is 16 by 32 with red on top.
    const auto exif6 = with_orientation(plain, 6);

    ASSERT_EQ(post(bytes_text(exif6), "0")->status, 200);
    // The header's quarter turn is added to the one from EXIF, which makes 180 degrees: the size
    // is 32 by 16 again, with red now on the right.
    ASSERT_EQ(post(bytes_text(exif6), "90")->status, 200);

    const auto upright = read_file(out_dir / "page-0001.jpg");
    // The pixels themselves were turned, so an orientation tag left in the file would make viewers
    // turn the photo a second time.
    EXPECT_EQ(image::read_orientation(upright, image::ImageFormat::jpeg), 1) << "saved without EXIF";
    const auto a = image::decode_rgb(upright, image::ImageFormat::jpeg);
    ASSERT_EQ(a.width, 16u);
    ASSERT_EQ(a.height, 32u);
    // JPEG is lossy, so colours are tested against wide thresholds and at points well inside each
    // half. Pixels are stored row by row, 3 bytes each: for x 8, y 4 in the image 16 wide, the
    // offset is (4 * 16 + 8) * 3 = 216.
    auto red_at = [](const image::RgbImage& img, std::size_t x, std::size_t y) {
        const auto* p = &img.pixels[(y * img.width + x) * 3];
        return p[0] > 150 && p[2] < 100;
    };
    EXPECT_TRUE(red_at(a, 8, 4)) << "the left half is now on top";
    EXPECT_FALSE(red_at(a, 8, 28));

    const auto b = image::decode_rgb(read_file(out_dir / "page-0002.jpg"), image::ImageFormat::jpeg);
    ASSERT_EQ(b.width, 32u);
    ASSERT_EQ(b.height, 16u);
    EXPECT_FALSE(red_at(b, 4, 8)) << "turned 180 degrees from the stored pixels";
    EXPECT_TRUE(red_at(b, 28, 8));
}

TEST_F(CameraRequests, FailedWriteLeavesNoPageFileAndFreesItsNumber) {
    image::RgbImage noise;
    noise.width = noise.height = 96;
    noise.pixels.resize(96 * 96 * 3);
    std::uint32_t seed = 12345;
    // Pseudo-random bytes hardly compress, so the PNG stays near its 27648 bytes of raw pixels and
    // well above the limit set below. The unsigned seed wraps around on overflow, and its top byte
    // is used. The fixed start value gives the same image on every run.
    for (auto& p : noise.pixels) p = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    const auto png = bytes_text(image::encode_png(noise));
    ASSERT_GT(png.size(), 16'384u);
    // A file-size limit below the photo's size makes the write itself fail
    // while claiming the empty page file still works.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Passing the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with EFBIG instead, and the server can handle that.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 16 * 1024;  // room for the captured error line
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::testing::internal::CaptureStderr();
    auto failed = post(png);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the signal handler are put back before the first ASSERT, since both belong to
    // the whole process and an early return would leave them changed for later tests.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "couldn't save that photo");
    EXPECT_EQ(err, "camera: writing " + (out_dir / "page-0001.png").string() + " failed: File too large (os error 27)\n");
    // The page file had already been claimed under its name when the write failed, so an empty
    // folder shows that it was removed again.
    EXPECT_TRUE(page_files().empty());
    EXPECT_TRUE(app.emitted_events().empty());

    // The same bytes now succeed and get number 1, so the failure came from the limit, and its
    // number was given back.
    auto saved = post(png);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->body, R"({"seq":1})");
}

}  // namespace
}  // namespace quibbet::testing
