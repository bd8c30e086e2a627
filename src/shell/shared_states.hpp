#pragma once
// The five states created once at start-up, in this order, and kept for the
// life of the process.
#include <memory>

#include "camera_server/camera_state.hpp"
#include "document_registry/document_registry.hpp"
#include "inference/state.hpp"
#include "shell/menu_scopes.hpp"

namespace quibbet {

struct SharedStates {
    CameraState camera;
    RecoveryScanClaim recovery_scan;
    DocumentRegistry documents;
    MenuScopes menus;
    std::shared_ptr<inference::InferenceState> inference = std::make_shared<inference::InferenceState>();
};

}  // namespace quibbet
