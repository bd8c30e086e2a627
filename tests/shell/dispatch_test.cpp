/*
 * Sends named commands with JSON arguments through dispatch_command and checks the answers that a
 * recording responder collects. The fixture's call helper builds a call, dispatches it and waits,
 * since an answer may come from a pool thread. Claims and registered documents live in the shared
 * states, so within one test the order of calls matters, while each test starts with fresh ones.
 * The last two tests leave dispatch out and drive spawn_blocking and the pool directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/dispatch.hpp"
#include "support/fake_application.hpp"
#include "support/recording_responder.hpp"

namespace quibbet {
namespace {

using platform::Json;
using testing::FakeApplication;
using testing::make_call;

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("quibbet-dispatch-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        app.data = dir / "app-data";
        // Both callers used below must be listed as open windows, because a document holder whose
        // window is gone counts as none.
        app.windows = {"main", "quibbet-1"};
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The call is moved into the dispatcher, so the answer is read through the separately kept
    // responder. If none arrives, the expectation fails and a failed answer is returned, so that
    // callers can still read its fields.
    testing::RecordingResponder::Answer call(std::string name, Json args, std::string window = "main") {
        auto [c, responder] = make_call(std::move(name), std::move(args), std::move(window));
        EXPECT_TRUE(dispatch_command(context, std::move(c)));
        auto answer = responder->wait();
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(testing::RecordingResponder::Answer{false, "no answer"});
    }

    std::filesystem::path dir;
    FakeApplication app;
    SharedStates states;
    platform::BlockingPool pool;
    // Members are built in the order they are declared, so the context has to follow the three
    // objects it is made from.
    DispatchContext context{app, states, pool};
};

// A different case, a space at either end, one letter too many or one too few must each give no
// command, not the nearest one.
TEST(MatchCommand, IsExactAndCaseSensitive) {
    EXPECT_EQ(match_command("infer_ocr"), Command::infer_ocr);
    EXPECT_EQ(match_command("claim_recovery_scan"), Command::claim_recovery_scan);
    EXPECT_EQ(match_command("write_file_atomic"), Command::write_file_atomic);
    EXPECT_EQ(match_command("document_register"), Command::document_register);
    for (const char* name : {"Write_File_Atomic", "write_file_atomic ", " infer_ocr", "infer_OCR", "", "abcdefghij",
                             "abcdefghijklmnopqr", "claim_recovery_scans", "document_registe"})
        EXPECT_FALSE(match_command(name).has_value()) << name;
}

// False tells the caller that the name is not handled here. The responder must then have no
// answer, so that whoever takes the call next can still give one.
TEST_F(DispatchTest, UnknownNamesAreGivenBack) {
    auto [c, responder] = make_call("Claim_Recovery_Scan", Json::object());
    EXPECT_FALSE(dispatch_command(context, std::move(c)));
    EXPECT_EQ(responder->answers(), 0);
}

// Each row: a call whose arguments cannot be taken; the rejection names the
// first key that fails, left to right, and the command.
TEST_F(DispatchTest, ArgumentErrorsNameTheKeyAndCommand) {
    struct Row {
        const char* why;
        const char* command;
        Json args;
        const char* key;
    };
    // document_register appears only with a wrong type, because a missing or null path is valid
    // there and removes the entry. Arguments that are not an object are treated as if the key were
    // missing.
    const Row rows[] = {
        {"contents missing", "write_file_atomic", {{"path", "x"}}, "`contents`"},
        {"both missing: path comes first", "write_file_atomic", Json::object(), "`path`"},
        {"path of the wrong type", "write_file_atomic", {{"path", 5}, {"contents", ""}}, "`path`"},
        {"contents null", "write_file_atomic", {{"path", "x"}, {"contents", nullptr}}, "`contents`"},
        {"register with a number", "document_register", {{"path", 5}}, "`path`"},
        {"focus without path", "document_focus", Json::object(), "`path`"},
        {"holder with null path", "document_holder", {{"path", nullptr}}, "`path`"},
        {"arguments not an object", "document_holder", Json::array(), "`path`"},
    };
    for (const Row& row : rows) {
        auto answer = call(row.command, row.args);
        EXPECT_FALSE(answer.ok) << row.why;
        ASSERT_TRUE(answer.value.is_string()) << row.why;
        const auto text = answer.value.get<std::string>();
        // The expected key includes its backticks, so a mere mention of the word "path" elsewhere
        // in the message is not enough.
        EXPECT_NE(text.find(row.key), std::string::npos) << row.why << ": " << text;
        EXPECT_NE(text.find(row.command), std::string::npos) << row.why << ": " << text;
    }
    // The rejected register call must not have left an entry behind.
    EXPECT_TRUE(states.documents.entries().empty());
}

TEST_F(DispatchTest, WriteFileAtomicWritesExactBytes) {
    const auto target = dir / "ch01.quibbet";
    // A byte order mark, mixed CRLF and LF line ends and a three-byte character would each show
    // any conversion on the way to the disk.
    const std::string text = "\xEF\xBB\xBF# 1\r\n- 1\r\nAKI: \xE3\x81\x82\n";
    auto answer = call("write_file_atomic", {{"path", target.string()}, {"contents", text}});
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    std::ifstream in(target, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), text);

    // An empty string is a valid argument, unlike null, and must shorten the existing file to 0
    // bytes.
    answer = call("write_file_atomic", {{"path", target.string()}, {"contents", ""}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(DispatchTest, WriteFileAtomicRejectsWithTheSystemText) {
    auto answer = call("write_file_atomic", {{"path", (dir / "missing" / "a.txt").string()}, {"contents", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "No such file or directory (os error 2)");
    // The empty path is still a string, so it passes the argument check and is refused by the
    // write itself, with that function's text as the whole answer.
    answer = call("write_file_atomic", {{"path", ""}, {"contents", "x"}});
    EXPECT_EQ(answer.value, "path has no file name");
}

// The claim belongs to the process, not to a window: after "main" wins, both the other window and
// "main" itself get false.
TEST_F(DispatchTest, RecoveryScanIsClaimedOnce) {
    EXPECT_EQ(call("claim_recovery_scan", Json::object(), "main").value, true);
    EXPECT_EQ(call("claim_recovery_scan", Json::object(), "quibbet-1").value, false);
    EXPECT_EQ(call("claim_recovery_scan", Json::object(), "main").value, false);
}

TEST_F(DispatchTest, DocumentCommandsAnswerFromTheCallersPointOfView) {
    const auto file = dir / "a.quibbet";
    std::ofstream(file) << "# 1\n";
    EXPECT_TRUE(call("document_register", {{"path", file.string()}}, "main").value.is_null());
    EXPECT_EQ(call("document_holder", {{"path", file.string()}}, "main").value, "self");
    EXPECT_EQ(call("document_holder", {{"path", file.string()}}, "quibbet-1").value, "other");
    // Asking for the holder must not raise a window; only document_focus, called next, does that.
    EXPECT_TRUE(app.focused.empty());
    EXPECT_EQ(call("document_focus", {{"path", file.string()}}, "quibbet-1").value, "other");
    // The window brought forward is the holder, not the caller "quibbet-1".
    EXPECT_EQ(app.focused, std::vector<std::string>{"main"});

    // Null and a missing key both remove the entry.
    EXPECT_TRUE(call("document_register", {{"path", nullptr}}, "main").value.is_null());
    EXPECT_EQ(call("document_holder", {{"path", file.string()}}, "quibbet-1").value, "none");
    // The path is registered again so that the call with the missing key has an entry to remove.
    EXPECT_TRUE(call("document_register", {{"path", file.string()}}, "main").ok);
    EXPECT_TRUE(call("document_register", Json::object(), "main").ok);
    EXPECT_EQ(call("document_holder", {{"path", file.string()}}, "quibbet-1").value, "none");
}

// A job can end in three ways: with a value, with an error or with an exception. Only the
// exception goes through describe, so "bad page" arrives unchanged while "boom" gets the prefix.
TEST(SpawnBlocking, AnswersValueFailureAndJobFailure) {
    platform::BlockingPool pool;
    auto describe = [](const std::string& d) { return Json("inference task failed: " + d); };

    auto ok = std::make_shared<testing::RecordingResponder>();
    spawn_blocking(pool, ok, [] { return JobResult::ok(42); }, describe);
    auto failed = std::make_shared<testing::RecordingResponder>();
    spawn_blocking(pool, failed, [] { return JobResult::error("bad page"); }, describe);
    auto thrown = std::make_shared<testing::RecordingResponder>();
    // The return type is spelled out because a body that only throws would be deduced as void.
    spawn_blocking(pool, thrown, []() -> JobResult { throw std::runtime_error("boom"); }, describe);

    EXPECT_EQ(ok->wait()->value, 42);
    EXPECT_TRUE(ok->wait()->ok);
    EXPECT_FALSE(failed->wait()->ok);
    EXPECT_EQ(failed->wait()->value, "bad page");
    EXPECT_FALSE(thrown->wait()->ok);
    const auto text = thrown->wait()->value.get<std::string>();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("inference task failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("boom"), std::string::npos);
}

TEST(BlockingPool, GrowsWhenEveryThreadWaits) {
    // A job blocked on a lock must not keep the next job from starting.
    platform::BlockingPool pool(8);
    std::mutex gate;
    // The lock is taken before the first job is submitted, so that job is certain to block.
    std::unique_lock hold(gate);
    auto blocked = std::make_shared<testing::RecordingResponder>();
    pool.submit([&gate, blocked] {
        std::lock_guard wait_for_gate(gate);
        blocked->resolve(true);
    });
    auto free_job = std::make_shared<testing::RecordingResponder>();
    pool.submit([free_job] { free_job->resolve(true); });
    // With a single thread this job would sit behind the blocked one until the unlock below; the
    // time limit turns that into a failure instead of a hang.
    EXPECT_TRUE(free_job->wait(std::chrono::seconds(5)).has_value());
    // Still no answer here proves that the second job finished while the first was waiting, not
    // after it.
    EXPECT_FALSE(blocked->wait(std::chrono::milliseconds(10)).has_value());
    hold.unlock();
    EXPECT_TRUE(blocked->wait().has_value());
}

}  // namespace
}  // namespace quibbet
