#pragma once
// What a capture server does with one request: serve the capture page, or
// check, turn, save and announce one uploaded photo.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "camera_server/camera_server.hpp"
#include "camera_server/http_server.hpp"

namespace quibbet {

inline constexpr std::size_t MAX_UPLOAD_BYTES = 41'943'040;  // 40 MiB
// One more than the limit, so an oversized body is seen without holding more.
inline constexpr std::size_t UPLOAD_READ_LIMIT = MAX_UPLOAD_BYTES + 1;

inline constexpr std::string_view ROTATE_HEADER = "X-Quibbet-Rotate";

// The page the phone opens: one self-contained HTML document.
extern const std::string_view capture_page_html;

// Clockwise quarter turns for the rotation header's value (nothing when
// there is no such header), or the reason it is refused.
Result<int> quarter_turns_for(std::optional<std::string_view> header_value);

// The reply to any request but a photo upload (the page, or "not found"),
// which needs neither its body nor a worker; nothing for an upload.
std::optional<http::Response> camera_reply_at_once(const CameraContext& context, std::string_view method,
                                                   std::string_view target);

// What the server's own thread does for a capture server: answers every
// request but an upload at once, and writes the standard-error line when
// such an answer cannot be sent, or when the server stops after a failure
// on that thread.
http::Hooks camera_server_hooks(std::shared_ptr<const CameraContext> context);

// Handles one request completely and sends exactly one reply.
void handle_camera_request(const CameraContext& context, http::Request& request);

}  // namespace quibbet
