/*
 * Builds answers as a status, a shared body and one string of finished header lines. Text, Json
 * and both kinds of error answer end up in Shared, which sets the body and adds Content-Type
 * through Header. Header is the single place that checks and appends lines, and HeaderValue relies
 * on the exact "Name: value" and CRLF form it writes.
 */
#include "platform/http/response.h"

#include <nlohmann/json.hpp>

#include "platform/http/header_values.h"

namespace http {
namespace {

// Letters, digits and the listed punctuation pass, so "X-Request-Id" is a token while "X Id", "X:"
// and the empty name are not.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ServerOwned(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection") ||
         EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Date");
}

}  // namespace

std::string_view StatusText(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

Response Response::Text(unsigned status, std::string text, std::string_view contentType) {
  return Shared(status, std::make_shared<const std::string>(std::move(text)), contentType);
}

Response Response::Json(unsigned status, std::string json) {
  return Text(status, std::move(json), "application/json");
}

Response Response::Shared(unsigned status, std::shared_ptr<const std::string> body, std::string_view contentType) {
  Response r(status);
  // A null body is allowed and counts as size 0.
  r.body_ = std::move(body);
  r.Header("Content-Type", contentType);
  return r;
}

Response& Response::Header(std::string_view name, std::string_view value) {
  if (!IsToken(name) || ServerOwned(name)) return *this;
  // The explicit length 3 matters: built from the bare literal, the view would stop at the NUL and
  // look for CR and LF only.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return *this;
  // The 4 is for ": " and CRLF: name "ETag" with a three-byte value takes 4 + 3 + 4 = 11 bytes.
  headers_.reserve(headers_.size() + name.size() + value.size() + 4);
  headers_ += name;
  headers_ += ": ";
  headers_ += value;
  headers_ += "\r\n";
  return *this;
}

// The view points into headers_, so a later Header() call can invalidate it. An absent header and
// one with an empty value both give an empty view.
std::string_view Response::HeaderValue(std::string_view name) const {
  std::string_view rest = headers_;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // Header() ends each line with CRLF, so end is never npos here.
    rest = rest.substr(end + 2);
    const size_t colon = line.find(':');
    // A token holds no colon, so the first one is the separator even if the value has more: in
    // "X-Time: 10:30" it is at 6 and the value starts at 8.
    if (EqualsIgnoreCase(line.substr(0, colon), name)) return line.substr(colon + 2);
  }
  return {};
}

Response ErrorResponse(unsigned status, std::string_view error) {
  // An explicit JSON null keeps the "detail" key in the body.
  return ErrorResponse(status, error, nlohmann::json(nullptr));
}

Response ErrorResponse(unsigned status, std::string_view error, std::string_view detail) {
  return ErrorResponse(status, error, nlohmann::json(detail));
}

Response ErrorResponse(unsigned status, std::string_view error, const nlohmann::json& detail) {
  // A list of string-keyed pairs becomes an object. Its keys are sorted, so a 404 without detail
  // reads {"detail":null,"error":"not found"}.
  nlohmann::json body = {{"error", error}, {"detail", detail}};
  // Hostile bytes in a detail (an invalid path echoed back) come out as U+FFFD, never as a
  // failed answer.
  return Response::Json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace http
