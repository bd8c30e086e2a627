/*
 * Takes command requests from JSON to checked records and turns results back into JSON. A request
 * passes two stages: decoding checks shape and types and throws ArgumentError, then validation
 * checks ranges and names and returns an Error instead. Decoding is driven by a table of fields,
 * so the object and array forms share the same value checks. The reply builders at the end only
 * read their arguments.
 */
#include "inference/requests.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "platform/command_args.hpp"

namespace quibbet::inference {
namespace {

using platform::Json;

// Never returns, which lets callers end a branch with it and need no return value.
[[noreturn]] void refuse(std::string_view command, std::string_view complaint) {
    throw ArgumentError(platform::argument_error_text(command, "req", complaint));
}

// Names the offending value for an error message, with scalars shown and containers only named.
std::string kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // Invalid UTF-8 is replaced rather than thrown on, so describing a bad string cannot
        // itself fail.
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

struct Decoder {
    std::string_view command;
    [[noreturn]] void invalid_type(const Json& v, std::string_view expected) const {
        refuse(command, "invalid type: " + kind_of(v) + ", expected " + std::string(expected));
    }
    std::string text(const Json& v) const {
        if (!v.is_string()) invalid_type(v, "a string");
        return v.get<std::string>();
    }
    // Integers are accepted too, so 1 is read as 1.0; a quoted number such as "0.5" is refused.
    double number(const Json& v) const {
        if (!v.is_number()) invalid_type(v, "f64");
        return v.get<double>();
    }
    std::uint32_t contrast(const Json& v) const {
        // The library stores parsed non-negative integers as unsigned, but a value built in code
        // may be signed, so both are accepted. A float is refused even when whole, such as 32.0.
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            const std::uint64_t u = v.get<std::uint64_t>();
            // Only the 32-bit range is checked here: 4294967296 is refused, while 200 passes and
            // is left for validation to reject.
            if (u > std::numeric_limits<std::uint32_t>::max()) {
                refuse(command, "invalid value: integer `" + v.dump() + "`, expected u32");
            }
            return static_cast<std::uint32_t>(u);
        }
        // Only negative integers get this far, and they are reported as a bad value rather than a
        // bad type.
        if (v.is_number_integer()) refuse(command, "invalid value: integer `" + v.dump() + "`, expected u32");
        invalid_type(v, "u32");
    }
    // Checks only that each box has four numbers. Corner order and page bounds are not examined;
    // ocr_crop_plane sorts and clamps the corners later.
    std::vector<std::array<double, 4>> boxes(const Json& v) const {
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<std::array<double, 4>> out;
        out.reserve(v.size());
        for (const Json& box : v) {
            if (!box.is_array()) invalid_type(box, "an array of length 4");
            if (box.size() != 4) {
                refuse(command, "invalid length " + std::to_string(box.size()) + ", expected an array of length 4");
            }
            std::array<double, 4> b{};
            for (std::size_t k = 0; k < 4; ++k) b[k] = number(box[k]);
            out.push_back(b);
        }
        return out;
    }
};

// One field of a record: its name, whether it must be given, and how its
// value is taken.
struct Field {
    std::string_view name;
    bool required;
    // Stores the value in the record being built, or throws if its type is wrong.
    std::function<void(const Json&)> take;
};

// A record given as an object (fields by name) or as an array (fields in
// the table's order).
void decode_record(std::string_view command, const Json& req, std::string_view record,
                   std::initializer_list<Field> fields) {
    // The shortest array accepted has one element for each required field. This works only while
    // the tables list required fields first: a detect request takes 1 to 4 elements, an OCR
    // request 2 to 4.
    const std::size_t required =
        static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [](const Field& f) { return f.required; }));
    if (req.is_array()) {
        if (req.size() < required || req.size() > fields.size()) {
            refuse(command, "invalid length " + std::to_string(req.size()) + ", expected struct " +
                                std::string(record) + " with " + std::to_string(fields.size()) + " elements");
        }
        std::size_t k = 0;
        for (const Field& field : fields) {
            // A short array ends here, and the remaining optional fields keep their defaults.
            if (k == req.size()) break;
            field.take(req[k++]);
        }
        return;
    }
    if (!req.is_object()) {
        refuse(command, "invalid type: " + kind_of(req) + ", expected struct " + std::string(record));
    }
    // Unknown keys are ignored. A key that is present with null still reaches its reader and is
    // refused, so null does not mean the default.
    for (const Field& field : fields) {
        auto it = req.find(field.name);
        if (it != req.end()) field.take(*it);
    }
    // Runs after the values are read, so a wrong type is reported before a missing field.
    for (const Field& field : fields) {
        if (field.required && !req.contains(field.name)) {
            refuse(command, "missing field `" + std::string(field.name) + "`");
        }
    }
}

// Shortest decimal text that reads back as the same value, without an exponent: 1e-7 becomes
// 0.0000001. Even the longest double fits the buffer.
std::string plain_decimal(double value) {
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, written.ptr);
}

}  // namespace

// The readers write into r by reference, so fields that are not given keep the defaults set in
// DetectRequest.
DetectRequest decode_detect_request(std::string_view command, const Json& req) {
    const Decoder d{command};
    DetectRequest r;
    decode_record(command, req, "DetectRequest",
                  {{"path", true, [&](const Json& v) { r.path = d.text(v); }},
                   {"threshold", false, [&](const Json& v) { r.threshold = d.number(v); }},
                   {"preprocess", false, [&](const Json& v) { r.preprocess = d.text(v); }},
                   {"contrast", false, [&](const Json& v) { r.contrast = d.contrast(v); }}});
    return r;
}

// The boxes key must be present, but its list may be empty.
OcrRequest decode_ocr_request(std::string_view command, const Json& req) {
    const Decoder d{command};
    OcrRequest r;
    decode_record(command, req, "OcrRequest",
                  {{"path", true, [&](const Json& v) { r.path = d.text(v); }},
                   {"boxes", true, [&](const Json& v) { r.boxes = d.boxes(v); }},
                   {"preprocess", false, [&](const Json& v) { r.preprocess = d.text(v); }},
                   {"contrast", false, [&](const Json& v) { r.contrast = d.contrast(v); }}});
    return r;
}

// Names match exactly, including case, so "Gray" is an error that lists the accepted names.
Result<PreprocessVariant> parse_preprocess_variant(std::string_view name) {
    if (name == "gray") return PreprocessVariant::gray;
    if (name == "gray-fixed") return PreprocessVariant::gray_fixed;
    if (name == "none") return PreprocessVariant::none;
    std::string text = "unknown preprocess " + quoted(name) + "; pick one of [" + quoted("gray") + ", " +
                       quoted("gray-fixed") + ", " + quoted("none") + "]";
    if (name == "flat") text += " (`flat` is Python-only: run_photo.py)";
    return Error{text};
}

namespace {

// The variant is checked first, so a request wrong in both reports only the variant. A contrast of
// 120 passes and 121 fails.
Result<std::pair<std::uint32_t, PreprocessVariant>> check_variant_and_contrast(
    std::string_view preprocess, std::uint32_t contrast) {
    auto variant = parse_preprocess_variant(preprocess);
    if (!variant.ok()) return Error{variant.error()};
    if (contrast > max_contrast) {
        return Error{"contrast " + std::to_string(contrast) + " out of range 0..=" + std::to_string(max_contrast)};
    }
    return std::pair{contrast, variant.value()};
}

}  // namespace

Result<std::pair<std::uint32_t, PreprocessVariant>> validate_detect_request(
    const DetectRequest& request) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. Passed
    // on to decode_detections, a NaN threshold would filter out nothing.
    if (!(request.threshold >= 0.0 && request.threshold <= 1.0)) {
        return Error{"threshold " + plain_decimal(request.threshold) + " out of range 0..=1"};
    }
    return check_variant_and_contrast(request.preprocess, request.contrast);
}

Result<std::pair<std::uint32_t, PreprocessVariant>> validate_ocr_request(const OcrRequest& request) {
    return check_variant_and_contrast(request.preprocess, request.contrast);
}

Json health_json(const DetectorStatus& detector, bool ocr_loaded) {
    Json d = Json::object();
    d["checkpoint"] = "panel-text-rtdetr-v2.onnx";
    d["device"] = "cpu";
    d["classes"] = Json::array({"panel", "text"});
    d["loaded"] = detector.loaded;
    // The epoch key is left out, not set to null, when the detector is not loaded or its epoch is
    // unknown.
    if (detector.loaded && detector.epoch) d["epoch"] = *detector.epoch;
    Json o = Json::object();
    o["model"] = "manga-ocr-encoder-v1.onnx + manga-ocr-decoder-v1.onnx";
    o["loaded"] = ocr_loaded;
    Json h = Json::object();
    h["service"] = "quibbet-infer";
    h["version"] = "1";
    h["detector"] = std::move(d);
    h["ocr"] = std::move(o);
    h["preprocess_variants"] = Json::array({"gray", "gray-fixed", "none"});
    return h;
}

namespace {

// JSON cannot express NaN or infinity, so they become null. A NaN score can arrive here, since
// decoding, suppression and rounding all let it through.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Keeps the order of the list, which after suppression is highest score first. Starting from an
// explicit array makes an empty list [] rather than null.
Json boxes_json(const std::vector<ScoredBox>& boxes) {
    Json list = Json::array();
    for (const ScoredBox& b : boxes) {
        Json box = Json::object();
        box["rect"] = Json::array({number(b.x0), number(b.y0), number(b.x1), number(b.y1)});
        box["score"] = number(b.score);
        list.push_back(std::move(box));
    }
    return list;
}

}  // namespace

Json detect_json(const DetectResponse& response) {
    Json r = Json::object();
    r["width"] = response.width;
    r["height"] = response.height;
    r["panels"] = boxes_json(response.panels);
    r["texts"] = boxes_json(response.texts);
    return r;
}

// The texts keep their order, and an empty list gives an empty array.
Json ocr_json(const std::vector<std::string>& texts) {
    Json r = Json::object();
    r["texts"] = texts;
    return r;
}

}  // namespace quibbet::inference
