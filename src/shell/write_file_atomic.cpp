#include "shell/write_file_atomic.hpp"

#include "base/atomic_write.hpp"
#include "base/utf8.hpp"
#include "platform/command_args.hpp"

namespace quibbet {

void write_file_atomic(platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    const std::string path = args.text("path");
    std::string contents = args.text("contents");
    // A script is UTF-8: a lone surrogate in the page's text is written as
    // U+FFFD, as the page's own encoder writes it (the path keeps its bytes).
    if (!is_valid_utf8(contents)) contents = utf8_lossy(contents);
    if (auto error = write_atomically(path, contents))
        call.responder->reject(*error);
    else
        call.responder->resolve(nullptr);
}

}  // namespace quibbet
