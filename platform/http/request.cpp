/*
 * Lookups read what the constructor and SetRoute stored, and header values are views into the
 * message, valid only while it is.
 */
#include "platform/http/request.h"

namespace http {

Request::Request(Message message, DecodedPath path, QueryParams query, Peer peer, uint64_t id)
    : message_(std::move(message)), path_(std::move(path)), query_(std::move(query)), peer_(std::move(peer)), id_(id) {}

// The first match wins, and an unknown name gives the same empty view as an empty value.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return {};
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  auto it = message_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message_.end()) return std::nullopt;
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

void Request::SetRoute(std::string route, PathParams params) {
  route_ = std::move(route);
  params_ = std::move(params);
}

}  // namespace http
