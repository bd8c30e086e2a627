/*
 * Routes one request of the capture server and, for an upload, carries the photo from the received
 * body to a saved page file. camera_reply_at_once settles the page and unknown routes, and its
 * empty result marks an upload, which handle_camera_request passes to receive_photo. There the
 * size and rotation are checked, prepare_photo checks and turns the image, and a page name is
 * claimed, written and announced, in that order. The server's hooks and its workers use the same
 * constant CameraContext.
 */
#include "camera_server/camera_requests.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/utf8.hpp"
#include "camera_server/camera_log.hpp"
#include "camera_server/http_server.hpp"
#include "image/image.hpp"
#include "page_images/page_files.hpp"

namespace quibbet {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Reply = http::Response;

// Callers pass short fixed texts; the detailed reason for a failure goes to the log instead of to
// the phone.
Reply text_reply(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// HTTP header names ignore case. Only A to Z are folded, whatever the locale, and the size test
// comes first because std::equal reads `b` as far as `a` goes.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Decodes the UTF-8 sequence at `at`: the code point and its length, or
// length 0 when the bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t at) {
    // `at` must be inside `s`; both loops of trim_unicode_spaces see to that by testing for empty
    // first.
    const auto c = static_cast<unsigned char>(s[at]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > s.size()) return {0, 0};
    // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F, so E3 80
    // 80 starts with 3 and ends as U+3000.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// The Unicode White_Space characters.
bool is_unicode_space(char32_t c) {
    // These are code points, not bytes: U+00A0 arrives as C2 A0 and has to be decoded before it
    // can match.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_spaces(std::string_view s) {
    while (!s.empty()) {
        const auto [cp, len] = decode_utf8(s, 0);
        if (len == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Walks back over at most three continuation bytes to find where the last character
        // starts. After "90" and E3 80 80 it stops at E3, and the three bytes go together.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto [cp, len] = decode_utf8(s, start);
        // The decoded length must reach exactly to the end; otherwise the tail is not one whole
        // character and trimming stops.
        if (len != s.size() - start || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

// When a header is repeated, the first one counts. The view borrows the header's value and does
// not own it.
std::optional<std::string_view> first_header(const http::Request& request, std::string_view name) {
    for (const auto& header : request.headers()) {
        if (ascii_iequals(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

// The photo as it will be saved.
struct Prepared {
    Bytes bytes;
    // Not owned: prepare_photo sets it from string literals, which outlive the Prepared.
    std::string_view extension;
};

// Checks the upload is a PNG or JPEG and turns it as asked: the bytes to
// save, or the reason it is refused.
Result<Prepared> prepare_photo(Bytes body, int quarter_turns) {
    const auto format = image::sniff_format(body);
    if (format == image::ImageFormat::unknown) {
        const auto other = image::other_format_name(body);
        if (!other.empty()) return Error{"unsupported image format " + std::string(other)};
        try {
            image::read_size(body, format);  // the codec's own word for bytes it cannot place
        } catch (const image::ImageError& e) {
            return Error{std::string(e.what())};
        }
        // Reached when read_size does not throw, so an unknown format is refused either way.
        return Error{"unsupported image format"};
    }

    if (format == image::ImageFormat::jpeg) {
        int orientation = 1;
        // Reading the size first refuses a broken JPEG even when it needs no turn and so would
        // never be decoded. Each step has its own try, so the logged reason names the step that
        // failed.
        try {
            image::read_size(body, format);
        } catch (const image::ImageError& e) {
            return Error{"not a readable JPEG: " + std::string(e.what())};
        }
        try {
            orientation = image::read_orientation(body, format);
        } catch (const image::ImageError& e) {
            return Error{"couldn't read orientation: " + std::string(e.what())};
        }
        // An upright, unturned photo is saved as sent, never decoded.
        if (orientation == 1 && quarter_turns == 0) return Prepared{std::move(body), "jpg"};
        // Upright first, then the asked turn: one combined turn, one pass.
        const int turn =
            image::compose_orientations(orientation, image::quarter_turn_orientation(quarter_turns));
        image::RgbImage turned;
        try {
            turned = image::decode_rgb(body, format);
            // A combined turn of 1 means the asked turn cancels the stored one; the pixels stay as
            // decoded, but the photo is still encoded anew.
            if (turn != 1) turned = image::apply_orientation(turned, turn);
        } catch (const image::ImageError& e) {
            return Error{"couldn't decode: " + std::string(e.what())};
        }
        try {
            return Prepared{image::encode_jpeg(turned, 92), "jpg"};
        } catch (const image::ImageError& e) {
            return Error{"couldn't re-encode: " + std::string(e.what())};
        }
    }

    // PNG: its own orientation, if any, is left to whoever reads the page.
    if (quarter_turns == 0) return Prepared{std::move(body), "png"};
    image::RgbImage decoded;
    try {
        decoded = image::decode_rgb(body, format);
    } catch (const image::ImageError& e) {
        return Error{"couldn't decode: " + std::string(e.what())};
    }
    try {
        // The turn is 1 to 3 here: zero has returned above, and quarter_turns_for gives nothing
        // higher than 3.
        return Prepared{image::encode_png(image::rotate_clockwise(decoded, quarter_turns)), "png"};
    } catch (const image::ImageError& e) {
        return Error{"couldn't re-encode: " + std::string(e.what())};
    }
}

// The checks come before any page name is claimed, so a refused upload uses up no page and leaves
// no file.
Reply receive_photo(const CameraContext& context, http::Request& request) {
    if (auto declared = request.declared_length(); declared && *declared > MAX_UPLOAD_BYTES) {
        return text_reply(413, "that image is too large");
    }
    // The server received the body, at most UPLOAD_READ_LIMIT bytes of it,
    // before the request reached this worker.
    auto read = request.take_body();
    if (!read.ok()) {
        camera_log_line("camera: reading upload failed: " + read.error());
        return text_reply(400, "upload interrupted");
    }
    Bytes body = std::move(read).value();
    // Catches a body that came without a declared length. Exactly 41,943,040 bytes still pass; the
    // one extra byte that UPLOAD_READ_LIMIT allows is what shows an excess.
    if (body.size() > MAX_UPLOAD_BYTES) return text_reply(413, "that image is too large");

    const auto turns = quarter_turns_for(first_header(request, ROTATE_HEADER));
    if (!turns.ok()) {
        camera_log_line("camera: rejecting upload: " + turns.error());
        return text_reply(400, "that rotation isn't a quarter turn");
    }

    auto prepared = prepare_photo(std::move(body), turns.value());
    if (!prepared.ok()) {
        camera_log_line("camera: rejecting upload: " + prepared.error());
        return text_reply(415, "that file isn't a JPEG or PNG");
    }
    const Prepared& photo = prepared.value();

    auto claimed = claim_next_page_file(context.out_dir, photo.extension);
    if (!claimed.ok()) {
        camera_log_line("camera: claiming a page name in " + utf8_lossy(context.out_dir.native()) + " failed: " + claimed.error());
        return text_reply(500, "couldn't save that photo");
    }
    const ClaimedPageFile& page = claimed.value();
    // A value here is the error text; an empty result means the photo is written.
    if (auto error = write_atomically(page.path, photo.bytes)) {
        camera_log_line("camera: writing " + utf8_lossy(page.path.native()) + " failed: " + *error);
        // The claimed path is cleared so that a failed write leaves no page behind. Whether the
        // removal works does not change the reply, so its error is dropped.
        std::error_code ignored;
        std::filesystem::remove(page.path, ignored);
        return text_reply(500, "couldn't save that photo");
    }

    // The path as it is, a name that is not UTF-8 too: the page hands it back.
    if (context.on_photo) context.on_photo(CameraPhoto{page.path.native(), page.number});
    // By now the photo is saved and announced, so it stays even if this reply never reaches the
    // phone.
    return {200, {{"Content-Type", "application/json"}}, platform::Json{{"seq", page.number}}.dump()};
}

}  // namespace

Result<int> quarter_turns_for(std::optional<std::string_view> header_value) {
    if (!header_value) return 0;
    // Compared as text after trimming: " 90 " gives 1, while "090", "+90" and "360" are refused. A
    // missing, empty or blank value means no turn.
    const std::string_view value = trim_unicode_spaces(*header_value);
    if (value.empty() || value == "0") return 0;
    if (value == "90") return 1;
    if (value == "180") return 2;
    if (value == "270") return 3;
    // The value comes from the client, so it is quoted: control characters are escaped before the
    // text reaches the log and cannot break its line.
    return Error{std::string(ROTATE_HEADER) + ": " + quoted(value) + " isn't a quarter turn"};
}

std::optional<http::Response> camera_reply_at_once(const CameraContext& context, std::string_view method,
                                                   std::string_view target) {
    // Without a '?' find gives npos and substr keeps the whole target; "/c/abc?x=1" becomes
    // "/c/abc".
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string page_path = "/c/" + context.token;
    if (method == "GET" && (path == page_path || path == page_path + "/")) {
        return Reply{200,
                     {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                     std::string(capture_page_html)};
    }
    // An exact match: a trailing slash or another method on this path falls through to the 404.
    if (method == "POST" && path == page_path + "/photo") return std::nullopt;
    Reply not_found = text_reply(404, "not found");
    // Only the not-found reply sets this. It travels with the Response from the answer_at_once
    // hook, while handle_camera_request passes on just status, headers and body.
    not_found.turns_away = true;
    return not_found;
}

http::Hooks camera_server_hooks(std::shared_ptr<const CameraContext> context) {
    http::Hooks hooks;
    // The lambda holds its own shared_ptr, so the context lives at least as long as the hook,
    // whatever the caller does with its copy.
    hooks.answer_at_once = [context](const http::Head& head) {
        return camera_reply_at_once(*context, head.method, head.target);
    };
    hooks.answer_failed = [](const std::string& error) { camera_log_line("camera: responding failed: " + error); };
    // The window's server is of no more use; the rest of the program goes on.
    hooks.failed = [](const std::string& error) {
        camera_log_line("camera: the capture server stopped: " + error, LineKind::never_left_out);
    };
    return hooks;
}

void handle_camera_request(const CameraContext& context, http::Request& request) {
    // Routes again, although the hook uses the same function, so this works for any request it is
    // given and not only for uploads.
    auto reply = camera_reply_at_once(context, request.method(), request.target());
    if (!reply) reply = receive_photo(context, request);
    // Sent by the server's own thread; a failure comes back through `answer_failed`.
    request.respond(reply->status, reply->headers, reply->body);
}

}  // namespace quibbet
