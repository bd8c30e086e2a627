#pragma once
// The one wording of a system error, shared by every module that reports one.
#include <string>

namespace quibbet {

// The system's message for an errno value, in English whatever the locale,
// followed by " (os error N)".
std::string os_error_text(int error);

}  // namespace quibbet
