#pragma once

#include <filesystem>

#include "app_handle.hpp"
#include "config.hpp"

namespace ostrel {

/// Read access to the agent's settings for request handlers.
class AppController {
public:
    /// A fresh deep copy of the settings; never fails, reads nothing from disk.
    virtual Config custom_config() const = 0;

protected:
    ~AppController() = default;
};

/// What the HTTP service and its handlers share: built once at startup, read-only afterwards.
struct ServerState final : AppController {
    AppHandle app_handle;
    Config config;
    std::filesystem::path app_location;

    ServerState(AppHandle handle, Config settings, std::filesystem::path location)
        : app_handle(std::move(handle)), config(std::move(settings)),
          app_location(std::move(location)) {}

    Config custom_config() const override { return config; }
};

} // namespace ostrel
