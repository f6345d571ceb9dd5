#include "platform/app_context.hpp"

#include "platform/build_facts.hpp"

namespace ostrel::platform {

const AppContext& compiled_app_context() {
    static const AppContext context{
        .product_name = std::string(build_facts::product_name),
        .version = std::string(build_facts::version),
        .url_prefix = std::string(build_facts::url_scheme) + "://",
    };
    return context;
}

} // namespace ostrel::platform
