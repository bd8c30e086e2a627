/*
 * Words an errno value through a C locale made on the first call and kept, with strerror as the
 * fallback.
 */
#include "base/os_error.hpp"

#include <locale.h>

#include <cstring>

namespace quibbet {

std::string os_error_text(int error) {
    static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* message = c_locale ? ::strerror_l(error, c_locale) : ::strerror(error);
    return std::string(message) + " (os error " + std::to_string(error) + ")";
}

}  // namespace quibbet
