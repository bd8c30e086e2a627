// The four inference commands end to end through the dispatcher, with the
// tiny generated models (see make_models.py for what they compute).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/dispatch.hpp"
#include "support/fake_application.hpp"
#include "support/recording_responder.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Gives each test its own folder, laid out like an installed application, so tests may delete,
// move or damage models and pages. Requests go through the real dispatcher and pool; only the
// application and the responder are test doubles.
class InferenceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep runs in parallel out of each other's folders.
        dir = fs::temp_directory_path() / ("quibbet-infer-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of a crashed run with the same id would make copy_file below throw.
        fs::remove_all(dir);
        fs::create_directories(dir / "resources");
        fs::copy(QUIBBET_TEST_MODELS, dir / "resources" / "models", fs::copy_options::recursive);
        fs::copy_file(std::string(QUIBBET_FIXTURES) + "/page-640.png", page());
        app.resources = dir;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string page() const { return (dir / "page.png").string(); }
    fs::path model(const char* name) const { return dir / "resources" / "models" / name; }

    // Sends one command and blocks until its answer is there, so requests within a test run
    // strictly one after another. The dispatcher has to accept the command even when its arguments
    // are bad; that error arrives as an answer.
    testing::RecordingResponder::Answer call(std::string name, Json args) {
        auto [c, responder] = testing::make_call(std::move(name), std::move(args));
        EXPECT_TRUE(dispatch_command(context, std::move(c)));
        auto answer = responder->wait();
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(testing::RecordingResponder::Answer{false, "no answer"});
    }
    testing::RecordingResponder::Answer detect(Json req) { return call("infer_detect", {{"req", std::move(req)}}); }
    testing::RecordingResponder::Answer ocr(Json req) { return call("infer_ocr", {{"req", std::move(req)}}); }

    fs::path dir;
    testing::FakeApplication app;
    SharedStates states;
    platform::BlockingPool pool;
    // Declared last because it is built from the three members above, and members are constructed
    // in the order of declaration.
    DispatchContext context{app, states, pool};
};

// The rectangle is two corners, not a corner and a size: 96, 64, 128, 96 is 32 x 32.
Json box(double x0, double y0, double x1, double y1, double score) {
    return {{"rect", {x0, y0, x1, y1}}, {"score", score}};
}

TEST_F(InferenceCommands, HealthBeforeAndAfterWarmUp) {
    // Asking for health loads nothing: both models report loaded as false, and the detector has no
    // epoch yet.
    auto before = call("infer_health", Json::object());
    ASSERT_TRUE(before.ok) << before.value;
    EXPECT_EQ(before.value["service"], "quibbet-infer");
    EXPECT_EQ(before.value["version"], "1");
    EXPECT_EQ(before.value["detector"],
              Json({{"checkpoint", "panel-text-rtdetr-v2.onnx"}, {"device", "cpu"}, {"classes", {"panel", "text"}},
                    {"loaded", false}}));
    EXPECT_EQ(before.value["ocr"],
              Json({{"model", "manga-ocr-encoder-v1.onnx + manga-ocr-decoder-v1.onnx"}, {"loaded", false}}));
    EXPECT_EQ(before.value["preprocess_variants"], Json({"gray", "gray-fixed", "none"}));

    auto warm = call("infer_warmup", Json::object());
    ASSERT_TRUE(warm.ok) << warm.value;
    EXPECT_EQ(warm.value["detector"]["loaded"], true);
    EXPECT_EQ(warm.value["detector"]["epoch"], 7);
    EXPECT_EQ(warm.value["ocr"]["loaded"], true);
    // Once initialised the folder and manifest stay fixed.
    fs::remove(model("manifest.json"));
    // The whole answer is compared, so neither the loaded state nor anything read from the
    // manifest may change after its removal.
    EXPECT_EQ(call("infer_health", Json::object()).value, warm.value);
}

TEST_F(InferenceCommands, MissingModelFolderIsReportedAndFoundLater) {
    fs::rename(dir / "resources" / "models", dir / "elsewhere");
    // The threshold is out of range as well, yet the missing folder is what gets reported: models
    // are looked up before the request is checked.
    auto missing = detect({{"path", page()}, {"threshold", 1.5}});
    ASSERT_FALSE(missing.ok);
    const std::string text = missing.value.get<std::string>();
    // rfind with position 0 tests for a prefix. The text ends in an open quote, so at least one
    // more folder must follow, whose path is left open.
    EXPECT_EQ(text.rfind("no model files found in any of: [\"" + (dir / "resources" / "models").string() + "\", \"" +
                             (dir / "models").string() + "\", \"",
                         0),
              0u)
        << text;
    // The second folder of the list now holds the models. The earlier failure must not be
    // remembered, or health would fail too.
    fs::rename(dir / "elsewhere", dir / "models");
    EXPECT_TRUE(call("infer_health", Json::object()).ok);
}

TEST_F(InferenceCommands, DetectAnswersTheBoxesThePixelsMake) {
    // No threshold is given, so the default has to let the panel's 0.7773 through.
    auto answer = detect({{"path", page()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["width"], 640);
    EXPECT_EQ(answer.value["height"], 640);
    EXPECT_EQ(answer.value["texts"], Json::array({box(96, 64, 128, 96, 0.9975), box(128, 64, 160, 96, 0.9975),
                                                  box(480, 320, 512, 352, 0.9975)}));
    EXPECT_EQ(answer.value["panels"], Json::array({box(256, 160, 288, 192, 0.7773)}));

    // Above the panels' score only the texts stay; array form of req.
    auto strict = detect({page(), 0.99, "none", 0});
    ASSERT_TRUE(strict.ok) << strict.value;
    EXPECT_EQ(strict.value["panels"], Json::array());
    EXPECT_EQ(strict.value["texts"].size(), 3u);
}

TEST_F(InferenceCommands, OcrReadsEachBoxInOrder) {
    // The third box is only 1.9 pixels wide and yields an empty text instead of being dropped, so
    // answers stay in step with boxes. The fourth has its y corners exchanged and is still read.
    auto answer = ocr({{"path", page()},
                       {"boxes", {{96, 64, 128, 96}, {300, 400, 400, 450}, {5, 5, 6.9, 50}, {128, 96, 160, 64}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, Json({{"texts", {"ＡＢ１．．．", "ガンバレ", "", "ＡＢ１．．．"}}}));
    auto empty = ocr({{"path", page()}, {"boxes", Json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, Json({{"texts", Json::array()}}));
}

TEST_F(InferenceCommands, RequestErrorsAndArgumentErrors) {
    struct Case {
        const char* command;
        Json req;
        std::string text;
    };
    // Some requests carry two errors to fix the order of the checks: threshold comes before
    // preprocess, and preprocess before contrast. Preprocess names are case-sensitive, and a
    // folder counts as no file.
    const Case cases[] = {
        {"infer_detect", {{"path", page()}, {"threshold", 1.0000001}}, "threshold 1.0000001 out of range 0..=1"},
        {"infer_detect", {{"path", page()}, {"threshold", 2}}, "threshold 2 out of range 0..=1"},
        {"infer_detect", {{"path", page()}, {"threshold", 5}, {"preprocess", "flat"}}, "threshold 5 out of range 0..=1"},
        {"infer_detect", {{"path", page()}, {"preprocess", "flat"}, {"contrast", 999}},
         "unknown preprocess \"flat\"; pick one of [\"gray\", \"gray-fixed\", \"none\"] (`flat` is Python-only: run_photo.py)"},
        {"infer_ocr", {{"path", page()}, {"boxes", Json::array()}, {"preprocess", "Gray"}},
         "unknown preprocess \"Gray\"; pick one of [\"gray\", \"gray-fixed\", \"none\"]"},
        {"infer_ocr", {{"path", page()}, {"boxes", Json::array()}, {"contrast", 121}}, "contrast 121 out of range 0..=120"},
        {"infer_detect", {{"path", (dir / "nothing.png").string()}}, "not a file: " + (dir / "nothing.png").string()},
        {"infer_detect", {{"path", dir.string()}}, "not a file: " + dir.string()},
    };
    for (const Case& c : cases) {
        auto answer = call(c.command, {{"req", c.req}});
        EXPECT_FALSE(answer.ok) << c.req;
        EXPECT_EQ(answer.value, c.text) << c.req;
    }
    // Refused at decoding, before any job: the text names command and key.
    for (Json req : {Json{{"path", page()}, {"contrast", 32.0}}, Json{{"path", page()}, {"contrast", -1}},
                     Json{{"path", page()}, {"contrast", 4294967296ull}}, Json{{"threshold", 0.5}},
                     Json{{"path", nullptr}}, Json("page.png")}) {
        // Contrast must be a non-negative integer: 32.0 is refused although it is whole, and
        // 4294967296 is 2^32, one more than 32 bits hold. The other requests have no path, a null
        // path, or a bare string in place of the object.
        auto answer = detect(req);
        EXPECT_FALSE(answer.ok) << req;
        EXPECT_EQ(answer.value.get<std::string>().rfind("invalid args `req` for command `infer_detect`: ", 0), 0u)
            << answer.value;
    }
    auto no_boxes = ocr({{"path", page()}});
    EXPECT_EQ(no_boxes.value, "invalid args `req` for command `infer_ocr`: missing field `boxes`");
    // A box needs four numbers.
    auto three = ocr({{"path", page()}, {"boxes", {{1, 2, 3}}}});
    EXPECT_FALSE(three.ok);
    auto no_req = call("infer_detect", Json::object());
    EXPECT_EQ(no_req.value, "invalid args `req` for command `infer_detect`: command infer_detect missing required key req");
}

TEST_F(InferenceCommands, TamperedModelFailsUntilRestored) {
    const fs::path detector = model("panel-text-rtdetr-v2.onnx");
    std::string original;
    {
        // The block closes the file before it is written again below.
        std::ifstream in(detector, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string tampered = original;
    // Changes one byte and keeps the length, so only the checksum can notice.
    tampered[tampered.size() / 2] ^= 0x5A;
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the next request.
    std::ofstream(detector, std::ios::binary | std::ios::trunc) << tampered;
    auto failed = detect({{"path", page()}});
    ASSERT_FALSE(failed.ok);
    const std::string text = failed.value.get<std::string>();
    EXPECT_EQ(text.rfind("panel-text-rtdetr-v2.onnx: sha256 ", 0), 0u) << text;
    EXPECT_NE(text.find(" does not match the manifest's "), std::string::npos) << text;

    // One byte shorter: now the size is reported, not the checksum.
    std::ofstream(detector, std::ios::binary | std::ios::trunc) << original.substr(1);
    auto short_file = detect({{"path", page()}});
    EXPECT_EQ(short_file.value, "panel-text-rtdetr-v2.onnx: " + std::to_string(original.size() - 1) +
                                    " bytes on disk, manifest says " + std::to_string(original.size()));

    std::ofstream(detector, std::ios::binary | std::ios::trunc) << original;
    // Works in the same process, so a failed load is tried again and not kept.
    EXPECT_TRUE(detect({{"path", page()}}).ok);
}

TEST_F(InferenceCommands, CorruptPageFailsAndTheNextRequestWorks) {
    std::string png;
    {
        std::ifstream in(page(), std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string broken = (dir / "broken.png").string();
    // Half of a real PNG: the signature is intact and the pixel data breaks off.
    std::ofstream(broken, std::ios::binary) << png.substr(0, png.size() / 2);
    auto failed = detect({{"path", broken}});
    ASSERT_FALSE(failed.ok);
    // The prefix ends at the bracket; the reason after it is left open.
    EXPECT_EQ(failed.value.get<std::string>().rfind("cannot decode image: " + broken + " (", 0), 0u) << failed.value;

    const std::string gif = (dir / "fake.png").string();
    std::ofstream(gif, std::ios::binary) << "GIF89a\x01\x00\x01\x00";
    auto not_png = detect({{"path", gif}});
    EXPECT_EQ(not_png.value.get<std::string>().rfind("cannot decode image: " + gif + " (", 0), 0u) << not_png.value;
    // The GIF signature decides, not the name.
    EXPECT_NE(not_png.value.get<std::string>().find("GIF"), std::string::npos) << not_png.value;

    // A PNG named .jpg loads: the content decides.
    const std::string renamed = (dir / "page.jpg").string();
    fs::copy_file(page(), renamed);
    EXPECT_TRUE(detect({{"path", renamed}}).ok);
    // The original page still decodes after the failures above, so none of them left the detector
    // unusable.
    EXPECT_TRUE(detect({{"path", page()}}).ok);
}

}  // namespace
}  // namespace quibbet
