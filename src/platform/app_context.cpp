#include "platform/app_context.hpp"

namespace ostrel::platform {

const AppContext& compiled_app_context() {
    static const AppContext context{
        .product_name = "TorvaneEuropeOstrel",
        .version = OSTREL_VERSION,
        .shell_open_scope = "^torvane-eu://",
    };
    return context;
}

} // namespace ostrel::platform
