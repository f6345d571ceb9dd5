// The desktop state file: whatever the companion application wrote, a load gives a record or
// nothing, never a crash. It gives a record exactly when the file is one JSON object whose four
// known keys hold the right kinds, and then the record holds what the file says, over the
// defaults.

#include "agent/desktop_state.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"

namespace {

using boost::json::value;

// What the file should give, worked out from the JSON document alone.
std::optional<ostrel::agent::DesktopState> expected_state(std::string_view text) {
    if (!ostrel::utf8::is_valid(text))
        return std::nullopt;
    boost::system::error_code error;
    const value document = boost::json::parse(text, error);
    if (error || !document.is_object())
        return std::nullopt;
    const auto& object = document.get_object();

    ostrel::agent::DesktopState state;
    if (const value* ids = object.if_contains("authedUserIDs")) {
        if (ids->is_null()) {
            state.authed_user_ids.reset();
        } else if (!ids->is_array()) {
            return std::nullopt;
        } else {
            std::vector<std::string> list;
            for (const value& id : ids->get_array()) {
                if (!id.is_string())
                    return std::nullopt;
                list.emplace_back(id.get_string());
            }
            state.authed_user_ids = std::move(list);
        }
    }
    const std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"appOrigin", &state.app_origin},
        {"executablePath", &state.executable_path},
        {"protocol", &state.protocol},
    };
    for (const auto& [key, field] : texts) {
        const value* found = object.if_contains(key);
        if (found == nullptr)
            continue;
        if (found->is_null())
            field->reset();
        else if (found->is_string())
            *field = std::string(found->get_string());
        else
            return std::nullopt;
    }
    return state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = ostrel::fuzz::scratch_folder() / "desktop.json";
    ostrel::fuzz::write_file(file, text);
    const std::optional<ostrel::agent::DesktopState> loaded =
        ostrel::agent::DesktopState::load(file, ostrel::fuzz::scratch_folder());
    FUZZ_CHECK(loaded == expected_state(text));
    return 0;
}
