// Answering a GET from ready bytes: conditional requests and gzip in one place.
//
// A Representation is one resource's bytes, plain and (optionally) gzip-compressed, built once
// and shared by every answer. Represent picks what a request gets:
//   - If-None-Match matching the ETag → 304 with ETag, Cache-Control and Vary, no body;
//   - else 200 with the gzip bytes when they exist and Accept-Encoding admits gzip
//     (Content-Encoding: gzip), the plain bytes otherwise.
// The two forms are different bytes, so they carry different strong ETags: the gzip one has
// "-gzip" inside the quotes; If-None-Match with either matches.
// Thread-safety: a Representation is immutable once built; Represent is a pure function.
#pragma once

#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

struct Representation {
  std::shared_ptr<const std::string> plain;  // required
  std::shared_ptr<const std::string> gzip;   // may be null
  std::string contentType;                   // "application/json"
  std::string etag;                          // a quoted strong tag (StrongETag); empty: none
  std::string cacheControl;                  // empty: no Cache-Control header
};

// Builds a representation of `bytes`, compressing them when that makes them smaller.
Representation MakeRepresentation(std::string bytes, std::string contentType, std::string etag,
                                  std::string cacheControl = {});

Response Represent(const Request& request, const Representation& r);

}  // namespace http
