/*
 * Runs each inference command as a queued job against one shared runtime and answers the call with
 * JSON or an error text. An entry point decodes its argument first, then queue_job submits a
 * closure that goes through with_runtime, which takes the state's mutex, fills the runtime on
 * first use and calls the work. The mutex stays held until the work returns, so two jobs on the
 * same state cannot touch the runtime at once.
 */
#include "inference/commands.hpp"

#include "inference/models.hpp"
#include "inference/requests.hpp"
#include "platform/command_args.hpp"

namespace quibbet::inference {

using platform::Json;

Result<Json> with_runtime(InferenceState& state, const std::optional<std::filesystem::path>& resource_dir,
                          const Work& work) {
    std::unique_lock lock(state.mutex);
    // The catch-all below sets this flag and nothing in this function clears it, so later jobs end
    // here without reaching the runtime.
    if (state.poisoned) return Error{"inference state poisoned"};
    try {
        if (!state.runtime) {
            auto dir = find_models_dir(resource_dir);
            if (!dir.ok()) return Error{dir.error()};
            auto manifest = read_manifest(dir.value());
            if (!manifest.ok()) return Error{manifest.error()};
            auto runtime = std::make_shared<InferenceRuntime>();
            runtime->models_dir = dir.value();
            runtime->manifest = std::move(manifest.value());
            // Stored only after both the folder and the manifest were read, so a failure above
            // leaves the pointer empty and the next job tries again.
            state.runtime = std::move(runtime);
        }
        return work(*state.runtime);
    } catch (const std::exception& e) {
        // Unforeseen but ordinary failures (out of memory on a huge page, say)
        // leave the runtime consistent: its slots are only ever filled whole.
        // Answer them instead of poisoning inference for the rest of the run.
        return Error{std::string("inference task failed: ") + e.what()};
    } catch (...) {
        // Reached only by exceptions not derived from std::exception. The rethrow ends in
        // queue_job, which rejects the call with "task panicked".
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
        if (!loaded.ok()) return Error{loaded.error()};
        // Kept even if the OCR step below fails, so a repeated warm-up does not load the detector
        // again.
        runtime.detector = std::move(loaded.value());
    }
    auto model = ensure_ocr_model(runtime);
    if (!model.ok()) return Error{model.error()};
    return health_report(runtime);
}

namespace {

// The result refers into call.args, so it is usable only while the call lives. Arguments that are
// not an object fail like a missing key.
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
    // The job captures the responder and a shared_ptr to the state, not the references to app and
    // call, because it may run after this function has returned.
    state->queue->submit(pool, [state, resource_dir = std::move(resource_dir), responder = call.responder,
                                work = std::move(work)] {
        // Stays empty only when with_runtime threw, which tells an escaped exception from an error
        // result. One of the three branches below then answers the call.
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
        } else if (!result->ok()) {
            responder->reject(result->error());
        } else {
            responder->resolve(std::move(*result).value());
        }
    });
}

}  // namespace

void infer_health(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call) {
    // A health call passes through with_runtime too: it waits for a running job and fails if the
    // manifest cannot be read.
    queue_job(app, state, pool, call, [](InferenceRuntime& runtime) -> Result<Json> { return health_report(runtime); });
}

void infer_warmup(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call) {
    queue_job(app, state, pool, call, [](InferenceRuntime& runtime) { return warm_up(runtime); });
}

void infer_detect(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call) {
    // Decoded before queueing, so the job owns its request and needs nothing more from the call.
    DetectRequest request = decode_detect_request(call.name, req_argument(call));
    queue_job(app, state, pool, call, [request = std::move(request)](InferenceRuntime& runtime) -> Result<Json> {
        auto response = detect_page(runtime, request);
        if (!response.ok()) return Error{response.error()};
        return detect_json(response.value());
    });
}

void infer_ocr(platform::Application& app, const std::shared_ptr<InferenceState>& state,
               platform::BlockingPool& pool, platform::CommandCall& call) {
    OcrRequest request = decode_ocr_request(call.name, req_argument(call));
    queue_job(app, state, pool, call, [request = std::move(request)](InferenceRuntime& runtime) -> Result<Json> {
        auto texts = ocr_boxes(runtime, request);
        if (!texts.ok()) return Error{texts.error()};
        return ocr_json(texts.value());
    });
}

}  // namespace quibbet::inference
