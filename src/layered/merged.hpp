#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "layered/typed.hpp"
#include "layered/value.hpp"

/// Settings layers (defaults, files, environment) merged key by key, remembering which layer
/// supplied each top-level key so that failure texts can name it.
namespace ostrel::layered {

/// One source of values. `name` appears in failure texts ("App Config Default Values",
/// "TOML file /home/u/App.toml", "environment variables OSTREL_*").
struct Layer {
    std::string name;
    Table values;
};

/// Layers merged in the order added.
class Merged {
public:
    void add(const Layer& layer);
    const Table& values() const { return values_; }
    /// The name of the layer that last supplied top-level `key`, or empty text.
    std::string_view origin(std::string_view key) const;

    /// The value at `key`, which may be a dotted path into nested tables ("shutdown.grace").
    Found find(std::string_view key) const;
    /// `read<T>` of the value at `key`.
    template <class T>
    Result<T> get(std::string_view key) const {
        return read<T>(find(key));
    }

private:
    Table values_;
    std::map<std::string, std::string, std::less<>> origins_;
};

} // namespace ostrel::layered
