#include "groundwork/http/HTTPStatus.h"

#include <fmt/format.h>

namespace vog {

std::string_view HTTPStatus::reasonPhrase(std::int64_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

std::string HTTPStatus::describe(std::int64_t status) {
  const std::string_view phrase = reasonPhrase(status);
  return phrase.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} ({})", status, phrase);
}

}  // namespace vog
