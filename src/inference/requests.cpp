#include "inference/requests.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "command_args.hpp"
#include "utf8.hpp"

namespace quibbet::inference {
namespace {

using platform::Json;

[[noreturn]] void refuse(std::string_view command, std::string_view complaint) {
    throw ArgumentError("invalid args `req` for command `" + std::string(command) + "`: " + std::string(complaint));
}

std::string kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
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
    double number(const Json& v) const {
        if (!v.is_number()) invalid_type(v, "f64");
        return v.get<double>();
    }
    std::uint32_t contrast(const Json& v) const {
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > std::numeric_limits<std::uint32_t>::max()) {
                refuse(command, "invalid value: integer `" + v.dump() + "`, expected u32");
            }
            return static_cast<std::uint32_t>(u);
        }
        if (v.is_number_integer()) refuse(command, "invalid value: integer `" + v.dump() + "`, expected u32");
        invalid_type(v, "u32");
    }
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

// Object or array form of a four-field record; `set(index, value)` takes a
// field, `required` are the fields that must be present.
template <typename Set>
void decode_record(std::string_view command, const Json& req, std::string_view record,
                   const std::array<std::string_view, 4>& fields, std::size_t required, Set set) {
    if (req.is_array()) {
        if (req.size() < required || req.size() > 4) {
            refuse(command, "invalid length " + std::to_string(req.size()) + ", expected struct " +
                                std::string(record) + " with 4 elements");
        }
        for (std::size_t k = 0; k < req.size(); ++k) set(k, req[k]);
        return;
    }
    if (!req.is_object()) {
        refuse(command, "invalid type: " + kind_of(req) + ", expected struct " + std::string(record));
    }
    std::array<bool, 4> seen{};
    for (std::size_t k = 0; k < 4; ++k) {
        auto it = req.find(fields[k]);
        if (it == req.end()) continue;
        seen[k] = true;
        set(k, *it);
    }
    for (std::size_t k = 0; k < required; ++k) {
        if (!seen[k]) refuse(command, "missing field `" + std::string(fields[k]) + "`");
    }
}

std::string plain_decimal(double value) {
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, written.ptr);
}

}  // namespace

DetectRequest decode_detect_request(std::string_view command, const Json& req) {
    const Decoder d{command};
    DetectRequest r;
    decode_record(command, req, "DetectRequest", {"path", "threshold", "preprocess", "contrast"}, 1,
                  [&](std::size_t k, const Json& v) {
                      switch (k) {
                          case 0: r.path = d.text(v); break;
                          case 1: r.threshold = d.number(v); break;
                          case 2: r.preprocess = d.text(v); break;
                          default: r.contrast = d.contrast(v); break;
                      }
                  });
    return r;
}

OcrRequest decode_ocr_request(std::string_view command, const Json& req) {
    const Decoder d{command};
    OcrRequest r;
    decode_record(command, req, "OcrRequest", {"path", "boxes", "preprocess", "contrast"}, 2,
                  [&](std::size_t k, const Json& v) {
                      switch (k) {
                          case 0: r.path = d.text(v); break;
                          case 1: r.boxes = d.boxes(v); break;
                          case 2: r.preprocess = d.text(v); break;
                          default: r.contrast = d.contrast(v); break;
                      }
                  });
    return r;
}

std::variant<PreprocessVariant, std::string> parse_preprocess_variant(std::string_view name) {
    if (name == "gray") return PreprocessVariant::gray;
    if (name == "gray-fixed") return PreprocessVariant::gray_fixed;
    if (name == "none") return PreprocessVariant::none;
    std::string text = "unknown preprocess " + quoted(name) + "; pick one of [" + quoted("gray") + ", " +
                       quoted("gray-fixed") + ", " + quoted("none") + "]";
    if (name == "flat") text += " (`flat` is Python-only: run_photo.py)";
    return text;
}

namespace {

std::variant<std::pair<std::uint32_t, PreprocessVariant>, std::string> check_variant_and_contrast(
    std::string_view preprocess, std::uint32_t contrast) {
    auto variant = parse_preprocess_variant(preprocess);
    if (auto* error = std::get_if<std::string>(&variant)) return std::move(*error);
    if (contrast > max_contrast) {
        return "contrast " + std::to_string(contrast) + " out of range 0..=" + std::to_string(max_contrast);
    }
    return std::pair{contrast, std::get<PreprocessVariant>(variant)};
}

}  // namespace

std::variant<std::pair<std::uint32_t, PreprocessVariant>, std::string> validate_detect_request(
    const DetectRequest& request) {
    if (!(request.threshold >= 0.0 && request.threshold <= 1.0)) {
        return "threshold " + plain_decimal(request.threshold) + " out of range 0..=1";
    }
    return check_variant_and_contrast(request.preprocess, request.contrast);
}

std::variant<std::pair<std::uint32_t, PreprocessVariant>, std::string> validate_ocr_request(const OcrRequest& request) {
    return check_variant_and_contrast(request.preprocess, request.contrast);
}

Json health_json(const DetectorStatus& detector, bool ocr_loaded) {
    Json d = Json::object();
    d["checkpoint"] = "panel-text-rtdetr-v2.onnx";
    d["device"] = "cpu";
    d["classes"] = Json::array({"panel", "text"});
    d["loaded"] = detector.loaded;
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

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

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

Json ocr_json(const std::vector<std::string>& texts) {
    Json r = Json::object();
    r["texts"] = texts;
    return r;
}

}  // namespace quibbet::inference
