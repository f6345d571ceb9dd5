#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/login_item.hpp"
#include "base/result.hpp"
#include "platform/app_context.hpp"
#include "platform/opener.hpp"

namespace ostrel::agent {

/// Cloneable, thread-safe handle through which request handlers reach the application: its
/// compiled-in context, its login item and its URL opener (`opener_program`, normally
/// `platform::system_opener_program()`).
class AppHandle {
public:
    AppHandle(std::shared_ptr<const platform::AppContext> context,
              std::shared_ptr<const LoginItemManager> login_items, std::string opener_program)
        : context_(std::move(context))
        , login_items_(std::move(login_items))
        , opener_program_(std::move(opener_program)) {}

    const platform::AppContext& context() const { return *context_; }
    const LoginItemManager& login_item_manager() const { return *login_items_; }

    /// Opens `url` with the system's default handler, when it begins with the context's prefix.
    boost::asio::awaitable<Result<void>> shell_open(std::string url) const {
        return platform::open_url(context_->url_prefix, std::move(url), opener_program_);
    }

private:
    std::shared_ptr<const platform::AppContext> context_;
    std::shared_ptr<const LoginItemManager> login_items_;
    std::string opener_program_;
};

} // namespace ostrel::agent
