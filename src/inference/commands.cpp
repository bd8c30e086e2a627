#include "inference/commands.hpp"

#include "command_args.hpp"
#include "inference/models.hpp"
#include "inference/requests.hpp"

namespace quibbet::inference {

using platform::Json;

Result<Json> with_runtime(InferenceState& state, const std::optional<std::filesystem::path>& resource_dir,
                          const Work& work) {
    std::unique_lock lock(state.mutex);
    if (state.poisoned) return std::string("inference state poisoned");
    try {
        if (!state.runtime) {
            auto dir = find_models_dir(resource_dir);
            if (auto* error = std::get_if<std::string>(&dir)) return *error;
            auto manifest = read_manifest(std::get<std::filesystem::path>(dir));
            if (auto* error = std::get_if<std::string>(&manifest)) return *error;
            auto runtime = std::make_shared<InferenceRuntime>();
            runtime->models_dir = std::get<std::filesystem::path>(dir);
            runtime->manifest = std::move(std::get<ModelManifest>(manifest));
            state.runtime = std::move(runtime);
        }
        return work(*state.runtime);
    } catch (const std::exception& e) {
        // Unforeseen but ordinary failures (out of memory on a huge page, say)
        // leave the runtime consistent: its slots are only ever filled whole.
        // Answer them instead of poisoning inference for the rest of the run.
        return std::string("inference task failed: ") + e.what();
    } catch (...) {
        state.poisoned = true;
        throw;
    }
}

Json health_report(const InferenceRuntime& runtime) {
    DetectorStatus detector;
    detector.loaded = runtime.detector.has_value();
    if (runtime.detector) detector.epoch = runtime.detector->epoch;
    return health_json(detector, runtime.ocr_model.has_value());
}

Result<Json> warm_up(InferenceRuntime& runtime) {
    if (!runtime.detector) {
        auto loaded = load_detector(runtime.models_dir, runtime.manifest);
        if (auto* error = std::get_if<std::string>(&loaded)) return *error;
        runtime.detector = std::move(std::get<Detector>(loaded));
    }
    auto model = ensure_ocr_model(runtime);
    if (auto* error = std::get_if<std::string>(&model)) return *error;
    return health_report(runtime);
}

namespace {

const Json& req_argument(const platform::CommandCall& call) {
    if (call.args.is_object()) {
        auto it = call.args.find("req");
        if (it != call.args.end()) return *it;
    }
    throw ArgumentError(platform::argument_error_text(call.name, "req", "command " + call.name + " missing required key req"));
}

void queue_job(platform::Application& app, const std::shared_ptr<InferenceState>& state,
               platform::BlockingPool& pool, platform::CommandCall& call, Work work) {
    std::optional<std::filesystem::path> resource_dir = app.resource_dir();
    state->queue->submit(pool, [state, resource_dir = std::move(resource_dir), responder = call.responder,
                                work = std::move(work)] {
        std::optional<Result<Json>> result;
        std::string failure = "task panicked";
        try {
            result = with_runtime(*state, resource_dir, work);
        } catch (const std::exception& e) {
            failure += std::string(": ") + e.what();
        } catch (...) {
        }
        if (!result) {
            responder->reject("inference task failed: " + failure);
        } else if (auto* error = std::get_if<std::string>(&*result)) {
            responder->reject(std::move(*error));
        } else {
            responder->resolve(std::move(std::get<Json>(*result)));
        }
    });
}

}  // namespace

void infer_health(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call) {
    queue_job(app, state, pool, call, [](InferenceRuntime& runtime) -> Result<Json> { return health_report(runtime); });
}

void infer_warmup(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call) {
    queue_job(app, state, pool, call, [](InferenceRuntime& runtime) { return warm_up(runtime); });
}

void infer_detect(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call) {
    DetectRequest request = decode_detect_request(call.name, req_argument(call));
    queue_job(app, state, pool, call, [request = std::move(request)](InferenceRuntime& runtime) -> Result<Json> {
        auto response = detect_page(runtime, request);
        if (auto* error = std::get_if<std::string>(&response)) return *error;
        return detect_json(std::get<DetectResponse>(response));
    });
}

void infer_ocr(platform::Application& app, const std::shared_ptr<InferenceState>& state,
               platform::BlockingPool& pool, platform::CommandCall& call) {
    OcrRequest request = decode_ocr_request(call.name, req_argument(call));
    queue_job(app, state, pool, call, [request = std::move(request)](InferenceRuntime& runtime) -> Result<Json> {
        auto texts = ocr_boxes(runtime, request);
        if (auto* error = std::get_if<std::string>(&texts)) return *error;
        return ocr_json(std::get<std::vector<std::string>>(texts));
    });
}

}  // namespace quibbet::inference
