// What a handler answers: a status, headers and a body.
//
// The body is a shared, immutable buffer: a handler can answer many clients with the same
// pre-built bytes (a table's plain and gzip forms) without copying them; the server keeps the
// buffer alive until the bytes are written. Content-Length, Connection, Date and
// Transfer-Encoding are the server's: Header() ignores them, and ignores any name that is not
// an HTTP token or value holding CR, LF or NUL (so no input can split a response). For HEAD
// requests and 1xx/204/304 answers the server sends no body.
//
// A Response is a value: copy it freely; not synchronised.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace http {

namespace status {
inline constexpr unsigned kOK = 200, kNoContent = 204, kNotModified = 304, kBadRequest = 400,
                          kUnauthorized = 401, kForbidden = 403, kNotFound = 404, kMethodNotAllowed = 405,
                          kRequestTimeout = 408, kConflict = 409, kGone = 410, kLengthRequired = 411,
                          kPayloadTooLarge = 413, kUriTooLong = 414, kUnsupportedMediaType = 415,
                          kUnprocessable = 422, kTooManyRequests = 429, kHeaderFieldsTooLarge = 431,
                          kInternalError = 500, kServiceUnavailable = 503;
}  // namespace status

// "OK", "Not Found", ...; "Unknown" for a code without a reason phrase here.
std::string_view StatusText(unsigned status);

class Response {
 public:
  explicit Response(unsigned status = status::kOK) : status_(status) {}

  // A body of `text` with its Content-Type.
  static Response Text(unsigned status, std::string text, std::string_view contentType = "text/plain; charset=utf-8");
  // A JSON body (the text must already be JSON).
  static Response Json(unsigned status, std::string json);
  // A shared body (not copied).
  static Response Shared(unsigned status, std::shared_ptr<const std::string> body, std::string_view contentType);

  // Adds a header line (see above for what is ignored). Returns *this for chaining.
  Response& Header(std::string_view name, std::string_view value);
  Response& SetStatus(unsigned status) {
    status_ = status;
    return *this;
  }
  Response& SetBody(std::shared_ptr<const std::string> body) {
    body_ = std::move(body);
    return *this;
  }

  unsigned Status() const { return status_; }
  // May be null (no body).
  const std::shared_ptr<const std::string>& Body() const { return body_; }
  size_t BodySize() const { return body_ ? body_->size() : 0; }
  // The header lines as they go on the wire ("Name: value\r\n" each).
  const std::string& HeaderBlock() const { return headers_; }
  // The value of the first header of this name that Header() added, if any (case-insensitive).
  std::string_view HeaderValue(std::string_view name) const;

 private:
  unsigned status_;
  std::shared_ptr<const std::string> body_;
  std::string headers_;
};

// A JSON error answer {"error": error, "detail": detail} (detail null when not given).
Response ErrorResponse(unsigned status, std::string_view error);
Response ErrorResponse(unsigned status, std::string_view error, std::string_view detail);
Response ErrorResponse(unsigned status, std::string_view error, const nlohmann::json& detail);

}  // namespace http
