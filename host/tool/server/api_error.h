// A request the API refuses: its status and the one line the page shows.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

namespace plughost::server {

class ApiError : public std::runtime_error {
public:
    ApiError(boost::beast::http::status status, const std::string& message, nlohmann::ordered_json extra = {})
        : std::runtime_error(message), status(status), extra(std::move(extra)) {}
    boost::beast::http::status status;
    nlohmann::ordered_json extra;  // fields beside "error" ({"conflict":true})
};

}  // namespace plughost::server
