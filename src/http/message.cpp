#include "http/message.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace ostrel::http {
namespace {

constexpr std::string_view line_end = "\r\n";

// Calls `visit(name, value)` for each header line until it returns true.
template <class Visit>
void visit_lines(std::string_view lines, Visit visit) {
    for (std::size_t start = 0; start < lines.size();) {
        const auto end = lines.find(line_end, start);
        const auto line = lines.substr(start, end - start);
        const auto colon = line.find(':');
        if (visit(line.substr(0, colon), line.substr(colon + 2)))
            return;
        start = end + line_end.size();
    }
}

// Room for the usual headers of an answer, so that adding them does not reallocate.
constexpr std::size_t usual_header_bytes = 256;

} // namespace

std::string_view Request::path() const {
    return target.substr(0, target.find('?'));
}

std::optional<std::string_view> Request::query() const {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return std::nullopt;
    return target.substr(mark + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_ascii_case(key, name))
            return value;
    return std::nullopt;
}

Response Response::json(std::string body) {
    Response response;
    response.header_lines_.reserve(usual_header_bytes);
    response.add_header("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

Response Response::text(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.header_lines_.reserve(usual_header_bytes);
    response.add_header("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

void Response::add_header(FieldName name, FieldValue value) {
    header_lines_.append(name.text()).append(": ").append(value.text()).append(line_end);
}

void Response::set_header(FieldName name, FieldValue value) {
    for (std::size_t start = 0; start < header_lines_.size();) {
        const auto end = header_lines_.find(line_end, start) + line_end.size();
        const auto line = std::string_view(header_lines_).substr(start, end - start);
        if (line.size() > name.text().size() && line[name.text().size()] == ':' &&
            equals_ignoring_ascii_case(line.substr(0, name.text().size()), name.text()))
            header_lines_.erase(start, end - start);
        else
            start = end;
    }
    add_header(name, value);
}

void Response::add_header_if_absent(FieldName name, FieldValue value) {
    if (!header(name.text()))
        add_header(name, value);
}

void Response::add_headers_if_absent(std::initializer_list<Line> headers) {
    std::uint32_t present = 0; // bit i: headers[i] is there
    visit_lines(header_lines_, [&](std::string_view key, std::string_view) {
        std::uint32_t bit = 1;
        for (const auto& [name, value] : headers) {
            if (equals_ignoring_ascii_case(key, name.text()))
                present |= bit;
            bit <<= 1;
        }
        return false;
    });
    std::uint32_t bit = 1;
    for (const auto& [name, value] : headers) {
        if ((present & bit) == 0)
            add_header(name, value);
        bit <<= 1;
    }
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    std::optional<std::string_view> found;
    visit_lines(header_lines_, [&](std::string_view key, std::string_view value) {
        if (equals_ignoring_ascii_case(key, name))
            found = value;
        return found.has_value();
    });
    return found;
}

std::vector<Field> Response::headers() const {
    std::vector<Field> all;
    visit_lines(header_lines_, [&](std::string_view key, std::string_view value) {
        all.emplace_back(key, value);
        return false;
    });
    return all;
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    }
    if (status >= 100 && status <= 199)
        return "Informational";
    if (status >= 200 && status <= 299)
        return "Success";
    if (status >= 300 && status <= 399)
        return "Redirection";
    if (status >= 400 && status <= 499)
        return "Client Error";
    if (status >= 500 && status <= 599)
        return "Server Error";
    return "Unknown";
}

} // namespace ostrel::http
