#include "server/cors.hpp"

namespace ostrel::server {

void Cors::on_response(const http::Request&, http::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Vary", "Origin");
}

http::ResponseHook Cors::response_hook() {
    return {"Cors", &Cors::on_response};
}

} // namespace ostrel::server
