/*
 * Compression is paid for once, when the representation is built; each answer then picks one of
 * the shared bodies and sets headers. A null gzip form turns off the gzip body, its tag match and
 * Vary together.
 */
#include "platform/http/representation.h"

#include "platform/http/gzip.h"
#include "platform/http/header_values.h"

namespace http {
namespace {

std::string GzipETag(const std::string& etag) {
  // An empty tag comes back unchanged, so no ETag is sent for it; "abc" in quotes becomes
  // "abc-gzip" in quotes.
  if (etag.size() < 2 || etag.back() != '"') return etag;
  return etag.substr(0, etag.size() - 1) + "-gzip\"";
}

}  // namespace

Representation MakeRepresentation(std::string bytes, std::string contentType, std::string etag,
                                  std::string cacheControl) {
  Representation r;
  // Must run before the plain bytes are moved away below.
  std::string gz = Gzip(bytes);
  if (gz.size() < bytes.size()) r.gzip = std::make_shared<const std::string>(std::move(gz));
  r.plain = std::make_shared<const std::string>(std::move(bytes));
  r.contentType = std::move(contentType);
  r.etag = std::move(etag);
  r.cacheControl = std::move(cacheControl);
  return r;
}

Response Represent(const Request& request, const Representation& r) {
  const bool gzip = r.gzip && AcceptsGzip(request.Header("Accept-Encoding").value_or(""));
  const std::string etag = gzip ? GzipETag(r.etag) : r.etag;
  Response out(status::kOK);
  if (!r.etag.empty()) {
    if (auto inm = request.Header("If-None-Match")) {
      if (IfNoneMatchMatches(*inm, r.etag) || (r.gzip && IfNoneMatchMatches(*inm, GzipETag(r.etag)))) {
        out.SetStatus(status::kNotModified);
      }
    }
  }
  if (out.Status() == status::kOK) {
    out.Header("Content-Type", r.contentType);
    out.SetBody(gzip ? r.gzip : r.plain);
    if (gzip) out.Header("Content-Encoding", "gzip");
  }
  if (!etag.empty()) out.Header("ETag", etag);
  if (!r.cacheControl.empty()) out.Header("Cache-Control", r.cacheControl);
  // Sent with plain and 304 answers too, since caches need to know that the choice depends on
  // Accept-Encoding.
  if (r.gzip) out.Header("Vary", "Accept-Encoding");
  return out;
}

}  // namespace http
