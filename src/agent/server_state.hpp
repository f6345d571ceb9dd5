#pragma once

#include <concepts>
#include <filesystem>
#include <memory>

#include "agent/app_handle.hpp"
#include "agent/config.hpp"
#include "agent/desktop_state.hpp"
#include "agent/locations.hpp"

namespace ostrel::agent {

/// What request handlers need to read the agent's settings: `custom_config()`, a fresh deep copy
/// of them that never fails and reads nothing from disk.
template <class T>
concept AppController = requires(const T& controller) {
    { controller.custom_config() } -> std::same_as<Config>;
};

/// What the HTTP service and its handlers share: built once at startup, read-only afterwards. The
/// file locations come resolved; nothing resolves them again from the settings.
struct ServerState {
    AppHandle app_handle;
    Config config;
    Locations locations;
    /// Shared by every copy: a missing desktop state file is told once, not once per request.
    std::shared_ptr<MissingFileNotice> missing_desktop_state =
        std::make_shared<MissingFileNotice>();

    ServerState(AppHandle handle, Config settings, Locations resolved)
        : app_handle(std::move(handle))
        , config(std::move(settings))
        , locations(std::move(resolved)) {}

    Config custom_config() const { return config; }
};
static_assert(AppController<ServerState>);

} // namespace ostrel::agent
