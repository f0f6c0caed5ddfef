/*
 * Both directions run zlib over input held whole in memory: compression sizes its output first and
 * finishes in a single call, while decompression grows its output chunk by chunk under a cap.
 */
#include "platform/http/gzip.h"

#include <zlib.h>

namespace http {

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // The bound is asked of the initialised stream, so it covers the gzip wrapper and lets one
  // Z_FINISH call complete.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

base::Result<std::string> Gunzip(std::string_view gz, size_t maxBytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Error::New("gunzip: cannot start zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so the output passes the limit by at most one buffer before it is
    // dropped.
    if (out.size() > maxBytes) {
      inflateEnd(&zs);
      return base::Error::New("gunzip: larger than allowed");
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Truncated input leaves the loop with Z_BUF_ERROR; Z_STREAM_END means zlib has also checked the
  // trailer.
  if (rc != Z_STREAM_END) return base::Error::New("gunzip: not a complete gzip stream");
  return out;
}

}  // namespace http
