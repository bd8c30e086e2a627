/*
 * Finds the model folder, checks model files against the manifest, and runs page detection and
 * text recognition through ONNX Runtime. detect_page and ocr_boxes are the two request paths: each
 * validates its request, gets the page through the runtime's page cache, loads its model on first
 * need and keeps it in the runtime for later calls. Loading passes through verify_model_file
 * before create_session, so these paths open a session only after the file's size and hash have
 * matched. Recognition runs the encoder once for a crop, then gives beam search a callback that
 * runs the decoder on a batch of prefixes.
 */
#include "inference/models.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file_io.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "inference/resample.hpp"

#ifndef QUIBBET_DEVELOPMENT_DIR
// Without a build-time value the development candidate becomes "./resources/models", which
// resolves against the process's current working directory.
#define QUIBBET_DEVELOPMENT_DIR "."
#endif

namespace quibbet::inference {
namespace {

// The whole file as UTF-8 text, or the error's text.
Result<std::string> read_text_file(const std::filesystem::path& path) {
    // errno is read right after a failed open, before another call can overwrite it. read_all
    // hands back its own error number as the int alternative, so that path does not consult errno.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return Error{os_error_text(errno)};
    auto bytes = read_all(file.fd);
    if (auto* error = std::get_if<int>(&bytes)) return Error{os_error_text(*error)};
    const auto& read = std::get<std::vector<std::uint8_t>>(bytes);
    std::string text(read.begin(), read.end());
    // The check covers the whole file before any parsing, so parse_manifest and parse_vocab get
    // text already known to be valid UTF-8 when it comes through here.
    if (!is_valid_utf8(text)) return Error{"stream did not contain valid UTF-8"};
    return text;
}

// The candidate list as the failure text writes it.
std::string candidate_list(const std::vector<std::filesystem::path>& candidates) {
    // The separator goes before every item but the first, so an empty list gives "[]" and two
    // items give "[a, b]", each item in the form quoted() returns.
    std::string out = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += ", ";
        out += quibbet::quoted(candidates[i].string());
    }
    return out + "]";
}

// Puts the failing stage in front of the runtime's message, for example "detector run: " followed
// by the error, since the same runtime message can come from several stages.
std::string onnx_context(std::string_view context, const std::string& error) {
    return std::string(context) + ": " + error;
}

}  // namespace

// The order is the search priority, because find_models_dir takes the first match. With a resource
// folder of /app the list is /app/resources/models, /app/models, then the development folder;
// without one, the development folder is the only candidate.
std::vector<std::filesystem::path> model_dir_candidates(const std::optional<std::filesystem::path>& resource_dir) {
    std::vector<std::filesystem::path> candidates;
    if (resource_dir) {
        candidates.push_back(*resource_dir / "resources" / "models");
        candidates.push_back(*resource_dir / "models");
    }
    candidates.push_back(std::filesystem::path(QUIBBET_DEVELOPMENT_DIR) / "resources" / "models");
    return candidates;
}

// A folder counts as the model folder when it holds a regular file with the manifest's name; stat
// follows symbolic links, so a link to such a file also counts. The manifest's content and the
// other model files are not looked at here, so a folder found this way can still fail in
// read_manifest or verify_model_file.
Result<std::filesystem::path> find_models_dir(const std::optional<std::filesystem::path>& resource_dir) {
    const auto candidates = model_dir_candidates(resource_dir);
    for (const auto& candidate : candidates) {
        struct stat info {};
        if (::stat((candidate / manifest_file).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return Error{"no model files found in any of: " + candidate_list(candidates)};
}

// The two error prefixes keep apart a manifest that could not be read as text and one that was
// read but did not parse; the parser's own message follows the second.
Result<ModelManifest> read_manifest(const std::filesystem::path& models_dir) {
    const std::filesystem::path path = models_dir / manifest_file;
    auto text = read_text_file(path);
    if (!text.ok()) return Error{"no model manifest at " + path.string() + ": " + text.error()};
    auto parsed = parse_manifest(text.value());
    if (!parsed.ok()) return Error{"bad model manifest " + path.string() + ": " + parsed.error()};
    return std::move(parsed.value());
}

// The pointer aims into the caller's map, so it is valid only while that manifest lives and keeps
// the entry. The map's std::less<> comparator lets find take the string_view without building a
// std::string first.
Result<const ManifestEntry*> manifest_entry(const ModelManifest& manifest, std::string_view name) {
    auto it = manifest.find(name);
    if (it == manifest.end()) return Error{std::string(name) + " is not in the model manifest"};
    return &it->second;
}

// Each byte gives exactly two characters, high half first, so leading zeros stay: 0x0A becomes
// "0a" and 0xAF becomes "af".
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

// Checks run from cheap to costly: manifest lookup, size on disk, then a hash of the whole file.
// On success it returns the full path, which the loaders pass on to create_session or load_vocab.
Result<std::filesystem::path> verify_model_file(const ModelManifest& manifest, const std::filesystem::path& models_dir,
                                                std::string_view name) {
    auto found = manifest_entry(manifest, name);
    if (!found.ok()) return Error{found.error()};
    const ManifestEntry& entry = *found.value();
    const std::filesystem::path path = models_dir / std::string(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Error{"model file missing: " + path.string() + " (" + os_error_text(errno) + ")"};
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A wrong size already proves a mismatch, so a truncated or partly copied file is refused
    // without being read, and the message gives both sizes.
    if (size != entry.bytes) {
        return Error{std::string(name) + ": " + std::to_string(size) + " bytes on disk, manifest says " +
               std::to_string(entry.bytes)};
    }
    std::string digest_text;
    {
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) return Error{"cannot read " + path.string() + ": " + os_error_text(errno)};
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            return Error{"cannot read " + path.string() + ": SHA-256 is not available"};
        }
        // The file is hashed in pieces of up to 1 MiB (1 << 20 = 1,048,576 bytes), so memory use
        // stays the same however large the model is.
        std::vector<std::uint8_t> buffer(1u << 20);
        for (;;) {
            const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
            if (got < 0) {
                // A read interrupted by a signal has delivered no data, so it is simply tried
                // again. A return of 0 means end of file, and a short read is fine because only
                // the bytes received are hashed.
                if (errno == EINTR) continue;
                return Error{"cannot read " + path.string() + ": " + os_error_text(errno)};
            }
            if (got == 0) break;
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        }
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        // SHA-256 gives 32 bytes, so the text is 64 characters long; length, not the larger
        // EVP_MAX_MD_SIZE, decides how much of the array is used.
        digest_text = hex_lower(std::span(digest, length));
    }  // closed before the comparison
    // This is an exact string comparison against lowercase hex, so a manifest hash written with
    // capital letters would not match.
    if (digest_text != entry.sha256) {
        return Error{std::string(name) + ": sha256 " + digest_text + " does not match the manifest's " + entry.sha256};
    }
    return path;
}

// Adds the file's path to the runtime's message and otherwise passes ownership of the session
// straight to the caller.
Result<std::unique_ptr<ort::Session>> create_session(const std::filesystem::path& path) {
    auto session = ort::create_session(path);
    if (!session.ok()) return Error{"cannot load " + path.string() + ": " + session.error()};
    return std::move(session.value());
}

Result<Detector> load_detector(const std::filesystem::path& models_dir, const ModelManifest& manifest) {
    auto path = verify_model_file(manifest, models_dir, detector_file);
    if (!path.ok()) return Error{path.error()};
    auto session = create_session(path.value());
    if (!session.ok()) return Error{session.error()};
    Detector detector;
    detector.session = std::move(session.value());
    // The find result can be dereferenced without a check because verify_model_file has already
    // succeeded for this same name in this same manifest.
    detector.epoch = manifest.find(detector_file)->second.epoch;
    return detector;
}

// Runs one page tensor through the detector and returns copies of its two outputs, which stay
// valid after the runtime's own values are released.
Result<DetectorOutputs> run_detector(const Detector& detector, std::span<const float> input) {
    // The tensor is built over this vector's memory instead of a copy, and float_tensor wants
    // writable floats, so the const input is copied first. The vector must stay alive and
    // unresized until the run has finished.
    std::vector<float> values(input.begin(), input.end());
    const std::int64_t shape[] = {1, 3, 640, 640};
    auto tensor = ort::float_tensor(values, shape);
    if (!tensor.ok()) return Error{onnx_context("detector input", tensor.error())};
    const char* names[] = {"pixel_values"};
    OrtValue* inputs[] = {tensor.value().get()};
    auto run = detector.session->run(names, inputs);
    if (!run.ok()) return Error{onnx_context("detector run", run.error())};
    auto& outputs = run.value();

    // Finds an output by name, not by position, so the order in which the model lists its outputs
    // does not matter. The FloatOutput it returns points into outputs, which must therefore
    // outlive it.
    auto output = [&](const char* name, const char* context) -> Result<ort::FloatOutput> {
        auto index = detector.session->output_index(name);
        if (!index) return Error{onnx_context(context, std::string("the model has no output named ") + name)};
        auto read = ort::read_float(outputs[*index].get());
        if (!read.ok()) return Error{onnx_context(context, read.error())};
        return read;
    };
    auto logits = output("logits", "detector logits");
    if (!logits.ok()) return Error{logits.error()};
    auto boxes = output("pred_boxes", "detector boxes");
    if (!boxes.ok()) return Error{boxes.error()};
    const auto& l = logits.value();
    const auto& b = boxes.value();
    // 300 rows of 2 logits make 600 values and 300 rows of 4 box numbers make 1,200. Only the
    // totals are compared; the shapes serve the message.
    if (l.count != 600 || b.count != 1200) {
        return Error{"detector output shapes " + ort::shape_text(l.shape) + " / " + ort::shape_text(b.shape) +
               ", expected [1,300,2] / [1,300,4]"};
    }
    DetectorOutputs out;
    out.logits.assign(l.data, l.data + l.count);
    out.boxes.assign(b.data, b.data + b.count);
    return out;
}

// Validation and the page lookup come before the model load, so a bad request or an unreadable
// page fails without the cost of opening the detector.
Result<DetectResponse> detect_page(InferenceRuntime& runtime, const DetectRequest& request) {
    auto checked = validate_detect_request(request);
    if (!checked.ok()) return Error{checked.error()};
    const auto [contrast, variant] = checked.value();
    auto looked_up = page_cache_lookup(runtime.page_cache, request.path, contrast, variant);
    if (!looked_up.ok()) return Error{looked_up.error()};
    const auto page = looked_up.value();
    const DetectorInput input = detector_tensor(*page, 0.0);
    if (!runtime.detector) {
        auto loaded = load_detector(runtime.models_dir, runtime.manifest);
        if (!loaded.ok()) return Error{loaded.error()};
        // The slot is filled only after a successful load. A failed load leaves it empty, so the
        // next request tries again instead of running with half a model.
        runtime.detector = std::move(loaded.value());
    }
    auto outputs = run_detector(*runtime.detector, input.values);
    if (!outputs.ok()) return Error{outputs.error()};
    const auto& o = outputs.value();
    DecodedDetections decoded =
        decode_detections(o.logits, o.boxes, request.threshold, input.width, input.padded_height, page->width, page->height);
    return postprocess_detections(std::move(decoded.panels), std::move(decoded.texts), page->width, page->height);
}

// A token's id is its zero-based line number, so the lines must keep their order. Blank lines
// inside the text are kept as empty tokens; dropping one would shift every id after it.
Result<Vocab> parse_vocab(std::string_view text) {
    Vocab vocab;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // Text after the last newline is a token too, but a final newline adds no empty one:
            // "a\nb" and "a\nb\n" both give two tokens.
            if (start < text.size()) vocab.tokens.emplace_back(text.substr(start));
            break;
        }
        vocab.tokens.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::pair<const char*, std::uint64_t*> specials[] = {
        {"[PAD]", &vocab.pad_id}, {"[UNK]", &vocab.unk_id}, {"[CLS]", &vocab.cls_id},
        {"[SEP]", &vocab.sep_id}, {"[MASK]", &vocab.mask_id}};
    // The first line that equals the token gives its id, so a later duplicate has no effect. All
    // five must be present, since an id left unset could not be told from a real one.
    for (const auto& [token, id] : specials) {
        bool found = false;
        for (std::size_t i = 0; i < vocab.tokens.size(); ++i) {
            if (vocab.tokens[i] == token) {
                *id = i;
                found = true;
                break;
            }
        }
        if (!found) return Error{std::string("vocab has no ") + token + " token"};
    }
    return vocab;
}

Result<Vocab> load_vocab(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text.ok()) return Error{"cannot read vocab " + path.string() + ": " + text.error()};
    return parse_vocab(text.value());
}

// Reads the vocab and checks the decoder's settings before opening either session, so a manifest
// that disagrees with the vocab fails before the large files are hashed and loaded. The model is
// assembled only once every part has succeeded.
Result<OcrModel> load_ocr_model(const std::filesystem::path& models_dir, const ModelManifest& manifest) {
    auto vocab_path = verify_model_file(manifest, models_dir, vocab_file);
    if (!vocab_path.ok()) return Error{vocab_path.error()};
    auto vocab = load_vocab(vocab_path.value());
    if (!vocab.ok()) return Error{vocab.error()};
    auto entry_found = manifest_entry(manifest, decoder_file);
    if (!entry_found.ok()) return Error{entry_found.error()};
    const ManifestEntry& entry = *entry_found.value();
    if (!entry.generation) return Error{"decoder manifest entry has no generation config"};
    if (!entry.special_tokens) return Error{"decoder manifest entry has no special tokens"};
    const Vocab& v = vocab.value();
    // The start token must be the vocab's [CLS] and the end token its [SEP]. The sign is tested
    // before the cast because -1 would turn into 18446744073709551615 as an unsigned number.
    if (entry.special_tokens->start < 0 || static_cast<std::uint64_t>(entry.special_tokens->start) != v.cls_id ||
        entry.special_tokens->eos < 0 || static_cast<std::uint64_t>(entry.special_tokens->eos) != v.sep_id) {
        return Error{"manifest special tokens disagree with the vocab"};
    }
    auto encoder_path = verify_model_file(manifest, models_dir, encoder_file);
    if (!encoder_path.ok()) return Error{encoder_path.error()};
    auto encoder = create_session(encoder_path.value());
    if (!encoder.ok()) return Error{encoder.error()};
    auto decoder_path = verify_model_file(manifest, models_dir, decoder_file);
    if (!decoder_path.ok()) return Error{decoder_path.error()};
    auto decoder = create_session(decoder_path.value());
    if (!decoder.ok()) return Error{decoder.error()};

    OcrModel model;
    model.encoder = std::move(encoder.value());
    model.decoder = std::move(decoder.value());
    // The vocab is moved out here, so the reference v taken from it above must not be read after
    // this point.
    model.vocab = std::move(vocab.value());
    const Generation& g = *entry.generation;
    // The values are matched by position, and several neighbours are plain integers, so a swapped
    // pair would compile and quietly change the search.
    model.beam_config = {g.num_beams,           g.no_repeat_ngram_size, g.length_penalty, g.max_length,
                         entry.special_tokens->start, entry.special_tokens->eos, g.early_stopping};
    return model;
}

// The returned pointer aims at the model inside the runtime, so it is valid only while the runtime
// lives and its ocr_model is not replaced or reset. Later calls reuse the loaded model.
Result<OcrModel*> ensure_ocr_model(InferenceRuntime& runtime) {
    if (!runtime.ocr_model) {
        auto loaded = load_ocr_model(runtime.models_dir, runtime.manifest);
        if (!loaded.ok()) return Error{loaded.error()};
        runtime.ocr_model = std::move(loaded.value());
    }
    return &*runtime.ocr_model;
}

// Runs all prefixes as one batch and returns, for each, the scores at its last position. The
// decoder sees the full prefixes on every call; nothing is carried over from the step before.
StepResult decoder_step(const DecoderStepContext& context, const std::vector<TokenIds>& prefixes) {
    const std::size_t n = prefixes.size();
    const std::size_t L = prefixes.empty() ? 0 : prefixes[0].size();
    for (const TokenIds& p : prefixes) {
        // The ids go in as one n by L rectangle without padding, so a single shorter prefix would
        // shift the ids of all rows after it.
        if (p.size() != L) return Error{"beam prefixes differ in length"};
    }
    std::vector<std::int64_t> ids;
    ids.reserve(n * L);
    for (const TokenIds& p : prefixes) ids.insert(ids.end(), p.begin(), p.end());
    const std::int64_t id_shape[] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(L)};
    auto id_tensor = ort::int64_tensor(ids, id_shape);
    if (!id_tensor.ok()) return Error{onnx_context("decoder ids", id_tensor.error())};

    const std::size_t per = context.encoder_states.size();
    std::vector<float> states(n * per);
    // Every prefix reads the same crop, so the one set of encoder states is repeated for each
    // batch row: 3 prefixes need 3 × 151,296 floats.
    for (std::size_t i = 0; i < n; ++i) std::copy(context.encoder_states.begin(), context.encoder_states.end(), states.begin() + static_cast<std::ptrdiff_t>(i * per));
    const std::int64_t state_shape[] = {static_cast<std::int64_t>(n), 197, 768};
    auto state_tensor = ort::float_tensor(states, state_shape);
    if (!state_tensor.ok()) return Error{onnx_context("decoder states", state_tensor.error())};

    const char* names[] = {"input_ids", "encoder_hidden_states"};
    OrtValue* inputs[] = {id_tensor.value().get(), state_tensor.value().get()};
    auto run = context.decoder.run(names, inputs);
    if (!run.ok()) return Error{onnx_context("decoder run", run.error())};
    auto& outputs = run.value();
    auto index = context.decoder.output_index("logits");
    if (!index) return Error{onnx_context("decoder logits", "the model has no output named logits")};
    auto read = ort::read_float(outputs[*index].get());
    if (!read.ok()) return Error{onnx_context("decoder logits", read.error())};
    const auto& logits = read.value();
    const std::size_t C = logits.count;
    const std::size_t positions = n * L;
    // The last dimension is worked out from the total count. For 2 prefixes of length 3 and 30
    // values, V is 30 / 6 = 5; with no positions it is set to 0 to avoid dividing by zero.
    const std::size_t V = positions ? C / positions : 0;
    // Rejects an empty batch, an output with fewer values than positions, and a count that does
    // not divide evenly: 31 values over 6 positions give V = 5, and 5 × 6 is not 31.
    if (positions == 0 || C < positions || C != V * positions) {
        return Error{"decoder logits shape " + ort::shape_text(logits.shape) + " for batch " + std::to_string(n) +
               " \u00d7 " + std::to_string(L)};
    }
    StepRows rows;
    rows.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Picks the last position of prefix i in the flat array. With L = 3 and V = 5, prefix 0
        // starts at (3 - 1) × 5 = 10 and prefix 1 at (6 - 1) × 5 = 25.
        const float* row = logits.data + ((i + 1) * L - 1) * V;
        rows.rows[i].assign(row, row + V);
    }
    return rows;
}

Result<std::string> recognize_crop(const OcrModel& model, std::span<const float> crop) {
    std::vector<float> values(crop.begin(), crop.end());
    const std::int64_t shape[] = {1, 3, 224, 224};
    auto tensor = ort::float_tensor(values, shape);
    if (!tensor.ok()) return Error{onnx_context("encoder input", tensor.error())};
    const char* names[] = {"pixel_values"};
    OrtValue* inputs[] = {tensor.value().get()};
    // The context holds the decoder by reference, so the model must outlive it. The encoder states
    // start empty and are filled once, before the search begins.
    DecoderStepContext context{*model.decoder, {}};
    {
        auto run = model.encoder->run(names, inputs);
        if (!run.ok()) return Error{onnx_context("encoder run", run.error())};
        auto& outputs = run.value();
        auto index = model.encoder->output_index("encoder_hidden_states");
        if (!index) return onnx_context("encoder states", "the model has no output named encoder_hidden_states");
        auto read = ort::read_float(outputs[*index].get());
        if (!read.ok()) return Error{onnx_context("encoder states", read.error())};
        const auto& states = read.value();
        if (states.count != 197 * 768) {
            return "encoder output shape " + ort::shape_text(states.shape) + ", expected [1,197,768]";
        }
        // The states are copied because the pointer from read_float aims into outputs, which ends
        // with this block, while the decoder steps still need them.
        context.encoder_states.assign(states.data, states.data + states.count);
    }  // the encoder's outputs are released here
    // The callback captures context by reference, which holds because the search finishes before
    // this function returns.
    auto searched = beam_search([&](const std::vector<TokenIds>& prefixes) { return decoder_step(context, prefixes); },
                                model.beam_config);
    if (!searched.ok()) return Error{searched.error()};
    return clean_ocr_text(detokenize(model.vocab, searched.value()));
}

// Returns one text per requested box, in the same order, so callers can match them by index. One
// failed recognition fails the whole request and drops the texts already read.
Result<std::vector<std::string>> ocr_boxes(InferenceRuntime& runtime, const OcrRequest& request) {
    auto checked = validate_ocr_request(request);
    if (!checked.ok()) return Error{checked.error()};
    const auto [contrast, variant] = checked.value();
    auto looked_up = page_cache_lookup(runtime.page_cache, request.path, contrast, variant);
    if (!looked_up.ok()) return Error{looked_up.error()};
    const auto page = looked_up.value();
    auto model = ensure_ocr_model(runtime);
    if (!model.ok()) return Error{model.error()};
    std::vector<std::string> texts;
    texts.reserve(request.boxes.size());
    for (const auto& box : request.boxes) {
        auto tensor = ocr_crop_tensor(*page, box);
        if (!tensor) {
            // A box that yields no crop tensor gets an empty string instead of being skipped,
            // which keeps the later texts lined up with their boxes.
            texts.emplace_back();
            continue;
        }
        auto text = recognize_crop(*model.value(), *tensor);
        if (!text.ok()) return Error{text.error()};
        texts.push_back(std::move(text.value()));
    }
    return texts;
}

}  // namespace quibbet::inference
