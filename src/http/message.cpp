#include "http/message.hpp"

#include <algorithm>

namespace ostrel::http {
namespace {

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return std::string_view(value);
    return std::nullopt;
}

} // namespace

std::string_view Request::path() const {
    std::string_view view(target);
    return view.substr(0, view.find('?'));
}

std::optional<std::string_view> Request::query() const {
    std::string_view view(target);
    auto mark = view.find('?');
    if (mark == std::string_view::npos)
        return std::nullopt;
    return view.substr(mark + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    return find_header(headers, name);
}

Response Response::json(std::string body) {
    Response response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

Response Response::text(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

void Response::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const Header& h) { return same_name(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void Response::add_header_if_absent(std::string_view name, std::string value) {
    if (!header(name))
        headers.emplace_back(std::string(name), std::move(value));
}

} // namespace ostrel::http
