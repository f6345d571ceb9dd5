#include "layered/merged.hpp"

namespace ostrel::layered {

void Merged::add(const Layer& layer) {
    merge_into(values_, layer.values);
    for (const auto& entry : layer.values) {
        origins_.insert_or_assign(std::string(entry.key()), layer.name);
    }
}

std::string_view Merged::origin(std::string_view key) const {
    const auto found = origins_.find(key);
    return found == origins_.end() ? std::string_view{} : std::string_view(found->second);
}

Found Merged::find(std::string_view key) const {
    Found result{nullptr, key, origin(key.substr(0, key.find('.')))};
    const Table* table = &values_;
    for (std::size_t start = 0;;) {
        const auto dot = key.find('.', start);
        const auto part =
            key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const Value* value = table->if_contains(part);
        if (value == nullptr) {
            return result;
        }
        if (dot == std::string_view::npos) {
            result.value = value;
            return result;
        }
        if (!is_table(*value)) {
            return result;
        }
        table = &value->get_object();
        start = dot + 1;
    }
}

} // namespace ostrel::layered
