#include "shell/write_file_atomic.hpp"

#include "base/atomic_write.hpp"
#include "base/utf8.hpp"
#include "platform/command_args.hpp"

namespace quibbet {

void write_file_atomic(platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    const std::string path = args.text("path");
    // The path keeps the bytes of its names; the contents are UTF-8.
    const std::string contents = valid_utf8_text(args.text("contents"));
    if (auto error = write_atomically(path, contents))
        call.responder->reject(*error);
    else
        call.responder->resolve(nullptr);
}

}  // namespace quibbet
