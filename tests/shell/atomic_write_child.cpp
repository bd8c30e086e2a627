// Rewrites one file through the write_file_atomic command for ever, each
// version a self-checking text; the fault test kills it at random moments.
#include <cstdio>
#include <string>

#include "shell/dispatch.hpp"
#include "support/fake_application.hpp"
#include "support/recording_responder.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: atomic_write_child <target>\n");
        return 2;
    }
    quibbet::testing::FakeApplication app;
    quibbet::SharedStates states;
    quibbet::platform::BlockingPool pool;
    quibbet::DispatchContext context{app, states, pool};
    // Tell the test we are past start-up, so its random delays fall into
    // the writing loop and not into loading libraries.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (unsigned long version = 1;; ++version) {
        const std::size_t length = 1000 + (version * 7919) % 200000;
        std::string text = "quibbet v=" + std::to_string(version) + " len=" + std::to_string(length) + "\n";
        text.append(length, static_cast<char>('a' + version % 26));
        text += "\nend\n";
        auto [call, responder] = quibbet::testing::make_call(
            "write_file_atomic", {{"path", argv[1]}, {"contents", text}});
        quibbet::dispatch_command(context, std::move(call));
        auto answer = responder->wait();
        if (!answer || !answer->ok) return 1;
    }
}
