#pragma once
// The "write_file_atomic" command over the one atomic write.
#include "platform/command.hpp"

namespace quibbet {

// `path` and `contents` (text); answers null, or rejects with
// write_atomically's error text. Throws ArgumentError.
void write_file_atomic(platform::CommandCall& call);

}  // namespace quibbet
