#include "inference/models.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "os_error.hpp"
#include "file_io.hpp"
#include "inference/resample.hpp"
#include "utf8.hpp"

#ifndef QUIBBET_DEVELOPMENT_DIR
#define QUIBBET_DEVELOPMENT_DIR "."
#endif

namespace quibbet::inference {
namespace {

template <typename T>
const std::string* error_of(const Result<T>& r) {
    return std::get_if<std::string>(&r);
}


// The whole file as UTF-8 text, or the error's text.
Result<Text> read_text_file(const std::filesystem::path& path) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return os_error_text(errno);
    auto bytes = read_all(file.fd);
    if (auto* error = std::get_if<int>(&bytes)) return os_error_text(*error);
    const auto& read = std::get<std::vector<std::uint8_t>>(bytes);
    std::string text(read.begin(), read.end());
    if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
    return Text{std::move(text)};
}

// The candidate list as the failure text writes it.
std::string candidate_list(const std::vector<std::filesystem::path>& candidates) {
    std::string out = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += ", ";
        out += quibbet::quoted(candidates[i].string());
    }
    return out + "]";
}

std::string onnx_context(std::string_view context, const std::string& error) {
    return std::string(context) + ": " + error;
}

}  // namespace

std::vector<std::filesystem::path> model_dir_candidates(const std::optional<std::filesystem::path>& resource_dir) {
    std::vector<std::filesystem::path> candidates;
    if (resource_dir) {
        candidates.push_back(*resource_dir / "resources" / "models");
        candidates.push_back(*resource_dir / "models");
    }
    candidates.push_back(std::filesystem::path(QUIBBET_DEVELOPMENT_DIR) / "resources" / "models");
    return candidates;
}

Result<std::filesystem::path> find_models_dir(const std::optional<std::filesystem::path>& resource_dir) {
    const auto candidates = model_dir_candidates(resource_dir);
    for (const auto& candidate : candidates) {
        struct stat info {};
        if (::stat((candidate / manifest_file).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return "no model files found in any of: " + candidate_list(candidates);
}

Result<ModelManifest> read_manifest(const std::filesystem::path& models_dir) {
    const std::filesystem::path path = models_dir / manifest_file;
    auto text = read_text_file(path);
    if (auto* error = error_of(text)) return "no model manifest at " + path.string() + ": " + *error;
    auto parsed = parse_manifest(std::get<Text>(text).value);
    if (auto* error = std::get_if<std::string>(&parsed)) return "bad model manifest " + path.string() + ": " + *error;
    return std::move(std::get<ModelManifest>(parsed));
}

Result<const ManifestEntry*> manifest_entry(const ModelManifest& manifest, std::string_view name) {
    auto it = manifest.find(name);
    if (it == manifest.end()) return std::string(name) + " is not in the model manifest";
    return &it->second;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

Result<std::filesystem::path> verify_model_file(const ModelManifest& manifest, const std::filesystem::path& models_dir,
                                                std::string_view name) {
    auto found = manifest_entry(manifest, name);
    if (auto* error = error_of(found)) return *error;
    const ManifestEntry& entry = *std::get<const ManifestEntry*>(found);
    const std::filesystem::path path = models_dir / std::string(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "model file missing: " + path.string() + " (" + os_error_text(errno) + ")";
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size != entry.bytes) {
        return std::string(name) + ": " + std::to_string(size) + " bytes on disk, manifest says " +
               std::to_string(entry.bytes);
    }
    std::string digest_text;
    {
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) return "cannot read " + path.string() + ": " + os_error_text(errno);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            return "cannot read " + path.string() + ": SHA-256 is not available";
        }
        std::vector<std::uint8_t> buffer(1u << 20);
        for (;;) {
            const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return "cannot read " + path.string() + ": " + os_error_text(errno);
            }
            if (got == 0) break;
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        }
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        digest_text = hex_lower(std::span(digest, length));
    }  // closed before the comparison
    if (digest_text != entry.sha256) {
        return std::string(name) + ": sha256 " + digest_text + " does not match the manifest's " + entry.sha256;
    }
    return path;
}

Result<std::unique_ptr<ort::Session>> create_session(const std::filesystem::path& path) {
    auto session = ort::create_session(path);
    if (auto* error = std::get_if<std::string>(&session)) return "cannot load " + path.string() + ": " + *error;
    return std::move(std::get<std::unique_ptr<ort::Session>>(session));
}

Result<Detector> load_detector(const std::filesystem::path& models_dir, const ModelManifest& manifest) {
    auto path = verify_model_file(manifest, models_dir, detector_file);
    if (auto* error = error_of(path)) return *error;
    auto session = create_session(std::get<std::filesystem::path>(path));
    if (auto* error = error_of(session)) return *error;
    Detector detector;
    detector.session = std::move(std::get<std::unique_ptr<ort::Session>>(session));
    detector.epoch = manifest.find(detector_file)->second.epoch;
    return detector;
}

Result<DetectorOutputs> run_detector(const Detector& detector, std::span<const float> input) {
    std::vector<float> values(input.begin(), input.end());
    const std::int64_t shape[] = {1, 3, 640, 640};
    auto tensor = ort::float_tensor(values, shape);
    if (auto* error = error_of(tensor)) return onnx_context("detector input", *error);
    const char* names[] = {"pixel_values"};
    OrtValue* inputs[] = {std::get<ort::ValuePtr>(tensor).get()};
    auto run = detector.session->run(names, inputs);
    if (auto* error = error_of(run)) return onnx_context("detector run", *error);
    auto& outputs = std::get<std::vector<ort::ValuePtr>>(run);

    auto output = [&](const char* name, const char* context) -> Result<ort::FloatOutput> {
        auto index = detector.session->output_index(name);
        if (!index) return onnx_context(context, std::string("the model has no output named ") + name);
        auto read = ort::read_float(outputs[*index].get());
        if (auto* error = error_of(read)) return onnx_context(context, *error);
        return read;
    };
    auto logits = output("logits", "detector logits");
    if (auto* error = error_of(logits)) return *error;
    auto boxes = output("pred_boxes", "detector boxes");
    if (auto* error = error_of(boxes)) return *error;
    const auto& l = std::get<ort::FloatOutput>(logits);
    const auto& b = std::get<ort::FloatOutput>(boxes);
    if (l.count != 600 || b.count != 1200) {
        return "detector output shapes " + ort::shape_text(l.shape) + " / " + ort::shape_text(b.shape) +
               ", expected [1,300,2] / [1,300,4]";
    }
    DetectorOutputs out;
    out.logits.assign(l.data, l.data + l.count);
    out.boxes.assign(b.data, b.data + b.count);
    return out;
}

Result<DetectResponse> detect_page(InferenceRuntime& runtime, const DetectRequest& request) {
    auto checked = validate_detect_request(request);
    if (auto* error = std::get_if<std::string>(&checked)) return *error;
    const auto [contrast, variant] = std::get<0>(checked);
    auto looked_up = page_cache_lookup(runtime.page_cache, request.path, contrast, variant);
    if (auto* error = std::get_if<std::string>(&looked_up)) return *error;
    const auto page = std::get<std::shared_ptr<const PageImage>>(looked_up);
    const DetectorInput input = detector_tensor(*page, 0.0);
    if (!runtime.detector) {
        auto loaded = load_detector(runtime.models_dir, runtime.manifest);
        if (auto* error = error_of(loaded)) return *error;
        runtime.detector = std::move(std::get<Detector>(loaded));
    }
    auto outputs = run_detector(*runtime.detector, input.values);
    if (auto* error = error_of(outputs)) return *error;
    const auto& o = std::get<DetectorOutputs>(outputs);
    DecodedDetections decoded =
        decode_detections(o.logits, o.boxes, request.threshold, input.width, input.padded_height, page->width, page->height);
    return postprocess_detections(std::move(decoded.panels), std::move(decoded.texts), page->width, page->height);
}

Result<Vocab> parse_vocab(std::string_view text) {
    Vocab vocab;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) vocab.tokens.emplace_back(text.substr(start));
            break;
        }
        vocab.tokens.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::pair<const char*, std::uint64_t*> specials[] = {
        {"[PAD]", &vocab.pad_id}, {"[UNK]", &vocab.unk_id}, {"[CLS]", &vocab.cls_id},
        {"[SEP]", &vocab.sep_id}, {"[MASK]", &vocab.mask_id}};
    for (const auto& [token, id] : specials) {
        bool found = false;
        for (std::size_t i = 0; i < vocab.tokens.size(); ++i) {
            if (vocab.tokens[i] == token) {
                *id = i;
                found = true;
                break;
            }
        }
        if (!found) return std::string("vocab has no ") + token + " token";
    }
    return vocab;
}

Result<Vocab> load_vocab(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (auto* error = error_of(text)) return "cannot read vocab " + path.string() + ": " + *error;
    return parse_vocab(std::get<Text>(text).value);
}

Result<OcrModel> load_ocr_model(const std::filesystem::path& models_dir, const ModelManifest& manifest) {
    auto vocab_path = verify_model_file(manifest, models_dir, vocab_file);
    if (auto* error = error_of(vocab_path)) return *error;
    auto vocab = load_vocab(std::get<std::filesystem::path>(vocab_path));
    if (auto* error = error_of(vocab)) return *error;
    auto entry_found = manifest_entry(manifest, decoder_file);
    if (auto* error = error_of(entry_found)) return *error;
    const ManifestEntry& entry = *std::get<const ManifestEntry*>(entry_found);
    if (!entry.generation) return std::string("decoder manifest entry has no generation config");
    if (!entry.special_tokens) return std::string("decoder manifest entry has no special tokens");
    const Vocab& v = std::get<Vocab>(vocab);
    if (entry.special_tokens->start < 0 || static_cast<std::uint64_t>(entry.special_tokens->start) != v.cls_id ||
        entry.special_tokens->eos < 0 || static_cast<std::uint64_t>(entry.special_tokens->eos) != v.sep_id) {
        return std::string("manifest special tokens disagree with the vocab");
    }
    auto encoder_path = verify_model_file(manifest, models_dir, encoder_file);
    if (auto* error = error_of(encoder_path)) return *error;
    auto encoder = create_session(std::get<std::filesystem::path>(encoder_path));
    if (auto* error = error_of(encoder)) return *error;
    auto decoder_path = verify_model_file(manifest, models_dir, decoder_file);
    if (auto* error = error_of(decoder_path)) return *error;
    auto decoder = create_session(std::get<std::filesystem::path>(decoder_path));
    if (auto* error = error_of(decoder)) return *error;

    OcrModel model;
    model.encoder = std::move(std::get<std::unique_ptr<ort::Session>>(encoder));
    model.decoder = std::move(std::get<std::unique_ptr<ort::Session>>(decoder));
    model.vocab = std::move(std::get<Vocab>(vocab));
    const Generation& g = *entry.generation;
    model.beam_config = {g.num_beams,           g.no_repeat_ngram_size, g.length_penalty, g.max_length,
                         entry.special_tokens->start, entry.special_tokens->eos, g.early_stopping};
    return model;
}

Result<OcrModel*> ensure_ocr_model(InferenceRuntime& runtime) {
    if (!runtime.ocr_model) {
        auto loaded = load_ocr_model(runtime.models_dir, runtime.manifest);
        if (auto* error = error_of(loaded)) return *error;
        runtime.ocr_model = std::move(std::get<OcrModel>(loaded));
    }
    return &*runtime.ocr_model;
}

StepResult decoder_step(const DecoderStepContext& context, const std::vector<TokenIds>& prefixes) {
    const std::size_t n = prefixes.size();
    const std::size_t L = prefixes.empty() ? 0 : prefixes[0].size();
    for (const TokenIds& p : prefixes) {
        if (p.size() != L) return std::string("beam prefixes differ in length");
    }
    std::vector<std::int64_t> ids;
    ids.reserve(n * L);
    for (const TokenIds& p : prefixes) ids.insert(ids.end(), p.begin(), p.end());
    const std::int64_t id_shape[] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(L)};
    auto id_tensor = ort::int64_tensor(ids, id_shape);
    if (auto* error = error_of(id_tensor)) return onnx_context("decoder ids", *error);

    const std::size_t per = context.encoder_states.size();
    std::vector<float> states(n * per);
    for (std::size_t i = 0; i < n; ++i) std::copy(context.encoder_states.begin(), context.encoder_states.end(), states.begin() + static_cast<std::ptrdiff_t>(i * per));
    const std::int64_t state_shape[] = {static_cast<std::int64_t>(n), 197, 768};
    auto state_tensor = ort::float_tensor(states, state_shape);
    if (auto* error = error_of(state_tensor)) return onnx_context("decoder states", *error);

    const char* names[] = {"input_ids", "encoder_hidden_states"};
    OrtValue* inputs[] = {std::get<ort::ValuePtr>(id_tensor).get(), std::get<ort::ValuePtr>(state_tensor).get()};
    auto run = context.decoder.run(names, inputs);
    if (auto* error = error_of(run)) return onnx_context("decoder run", *error);
    auto& outputs = std::get<std::vector<ort::ValuePtr>>(run);
    auto index = context.decoder.output_index("logits");
    if (!index) return onnx_context("decoder logits", "the model has no output named logits");
    auto read = ort::read_float(outputs[*index].get());
    if (auto* error = error_of(read)) return onnx_context("decoder logits", *error);
    const auto& logits = std::get<ort::FloatOutput>(read);
    const std::size_t C = logits.count;
    const std::size_t positions = n * L;
    const std::size_t V = positions ? C / positions : 0;
    if (positions == 0 || C < positions || C != V * positions) {
        return "decoder logits shape " + ort::shape_text(logits.shape) + " for batch " + std::to_string(n) +
               " \u00d7 " + std::to_string(L);
    }
    StepRows rows;
    rows.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = logits.data + ((i + 1) * L - 1) * V;
        rows.rows[i].assign(row, row + V);
    }
    return rows;
}

Result<Text> recognize_crop(const OcrModel& model, std::span<const float> crop) {
    std::vector<float> values(crop.begin(), crop.end());
    const std::int64_t shape[] = {1, 3, 224, 224};
    auto tensor = ort::float_tensor(values, shape);
    if (auto* error = error_of(tensor)) return onnx_context("encoder input", *error);
    const char* names[] = {"pixel_values"};
    OrtValue* inputs[] = {std::get<ort::ValuePtr>(tensor).get()};
    DecoderStepContext context{*model.decoder, {}};
    {
        auto run = model.encoder->run(names, inputs);
        if (auto* error = error_of(run)) return onnx_context("encoder run", *error);
        auto& outputs = std::get<std::vector<ort::ValuePtr>>(run);
        auto index = model.encoder->output_index("encoder_hidden_states");
        if (!index) return onnx_context("encoder states", "the model has no output named encoder_hidden_states");
        auto read = ort::read_float(outputs[*index].get());
        if (auto* error = error_of(read)) return onnx_context("encoder states", *error);
        const auto& states = std::get<ort::FloatOutput>(read);
        if (states.count != 197 * 768) {
            return "encoder output shape " + ort::shape_text(states.shape) + ", expected [1,197,768]";
        }
        context.encoder_states.assign(states.data, states.data + states.count);
    }  // the encoder's outputs are released here
    auto searched = beam_search([&](const std::vector<TokenIds>& prefixes) { return decoder_step(context, prefixes); },
                                model.beam_config);
    if (auto* error = std::get_if<std::string>(&searched)) return *error;
    return Text{clean_ocr_text(detokenize(model.vocab, std::get<TokenIds>(searched)))};
}

Result<std::vector<std::string>> ocr_boxes(InferenceRuntime& runtime, const OcrRequest& request) {
    auto checked = validate_ocr_request(request);
    if (auto* error = std::get_if<std::string>(&checked)) return *error;
    const auto [contrast, variant] = std::get<0>(checked);
    auto looked_up = page_cache_lookup(runtime.page_cache, request.path, contrast, variant);
    if (auto* error = std::get_if<std::string>(&looked_up)) return *error;
    const auto page = std::get<std::shared_ptr<const PageImage>>(looked_up);
    auto model = ensure_ocr_model(runtime);
    if (auto* error = error_of(model)) return *error;
    std::vector<std::string> texts;
    texts.reserve(request.boxes.size());
    for (const auto& box : request.boxes) {
        auto tensor = ocr_crop_tensor(*page, box);
        if (!tensor) {
            texts.emplace_back();
            continue;
        }
        auto text = recognize_crop(*std::get<OcrModel*>(model), *tensor);
        if (auto* error = error_of(text)) return *error;
        texts.push_back(std::move(std::get<Text>(text).value));
    }
    return texts;
}

}  // namespace quibbet::inference
