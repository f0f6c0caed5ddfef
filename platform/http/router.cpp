/*
 * Stores routes in a tree with one level per path segment and searches it with backtracking. Add
 * checks a pattern while walking it, creates the nodes it needs and hangs the route on the last
 * one. Find runs a Walker from the root, which collects parameter values by position and, where a
 * path fits but the method does not, the methods for Allow. Names are paired with values only
 * after a route is found. The tree holds plain pointers to routes owned by routes_.
 */
#include "platform/http/router.h"

#include <set>

#include "platform/base/format.h"

namespace http {

// All parameter names at one position share the single param child: "/a/{x}/b" and "/a/{y}/c" go
// through the same node, and each route keeps its own names.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::vector<Route*> here;  // routes ending at this node
  std::vector<Route*> rest;  // routes whose rest parameter starts at this node
};

namespace {

bool ValidMethod(std::string_view m) {
  if (m.empty() || m.size() > 20) return false;
  for (char c : m) {
    if (!(c >= 'A' && c <= 'Z') && c != '-' && c != '_') return false;
  }
  return true;
}

bool ValidParamName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    // A digit may not come first: "id2" is valid, "2id" is not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// An empty literal is accepted, so "/a/" is a route of its own beside "/a".
bool ValidLiteral(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '{' || c == '}' || c == '%' || c == '/') return false;
  }
  return true;
}

// Which of `routes` takes `method`: the exact method, else GET for HEAD. Adds every method of
// `routes` to `allow`.
const Route* Pick(const std::vector<Route*>& routes, std::string_view method, std::set<std::string>& allow) {
  const Route* get = nullptr;
  for (const Route* r : routes) {
    if (r->method == method) return r;
    // Only remembered, as an explicit HEAD route later in the list must still win.
    if (r->method == "GET") get = r;
  }
  if (method == "HEAD" && get) return get;
  // Reached only when no route here takes the method, so allow gathers methods from failed nodes
  // alone.
  for (const Route* r : routes) {
    allow.insert(r->method);
    if (r->method == "GET") allow.insert("HEAD");
  }
  return nullptr;
}

// The state of one search. The values are views into segments, which must outlive the walk.
struct Walker {
  std::string_view method;
  const std::vector<std::string>& segments;
  std::vector<std::string_view> values;
  std::set<std::string> allow;
  const Route* found = nullptr;
  std::string restValue;

  bool TryRest(const std::vector<Route*>& rest, size_t i) {
    if (rest.empty()) return false;
    const Route* r = Pick(rest, method, allow);
    if (!r) return false;
    found = r;
    restValue.clear();
    // For "/assets/{file*}" and the segments assets, css, a.css, i is 1 and the value becomes
    // "css/a.css". With i at the end it is empty.
    for (size_t j = i; j < segments.size(); ++j) {
      if (j > i) restValue += '/';
      restValue += segments[j];
    }
    return true;
  }

  bool Walk(const Router::Node& node, size_t i);
};

}  // namespace

// Tries the branches from most to least specific and returns to the next when one fails, be it on
// the path or the method. With GET "/a/b" and POST "/a/{x}", a POST to "/a/b" fails at the
// literal, then matches the parameter with x = "b".
bool Walker::Walk(const Router::Node& node, size_t i) {
  if (i == segments.size()) {
    if (!node.here.empty()) {
      if (const Route* r = Pick(node.here, method, allow)) {
        found = r;
        return true;
      }
    }
    // A rest parameter also matches zero segments, but only after the routes ending here have
    // failed.
    return TryRest(node.rest, i);
  }
  const std::string& seg = segments[i];
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (Walk(*it->second, i + 1)) return true;
  }
  if (node.param && !seg.empty()) {
    values.push_back(seg);
    if (Walk(*node.param, i + 1)) return true;
    // Undone on failure, so values holds exactly the parameters on the current branch; a leftover
    // would shift later names onto wrong values.
    values.pop_back();
  }
  return TryRest(node.rest, i);
}

// Each factory fills the one function its kind uses; the other stays empty, so callers must look
// at kind() first.
Handler Handler::Inline(SyncFn fn) {
  Handler h;
  h.kind_ = Kind::kInline;
  h.sync_ = std::move(fn);
  return h;
}

Handler Handler::OnPool(WorkerPool& pool, SyncFn fn) {
  Handler h;
  h.kind_ = Kind::kPool;
  h.sync_ = std::move(fn);
  h.pool_ = &pool;
  return h;
}

Handler Handler::Deferred(DeferredFn fn) {
  Handler h;
  h.kind_ = Kind::kDeferred;
  h.deferred_ = std::move(fn);
  return h;
}

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the complete Node, which the header only declares.
Router::~Router() = default;

// An error may leave new nodes behind, but they carry no route and so match nothing.
base::Error Router::Add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  if (!ValidMethod(method)) return base::Errorf("route %s %s: %q is not a method", method, pattern, method);
  if (pattern.empty() || pattern.front() != '/') {
    return base::Errorf("route %s %s: the pattern does not start with '/'", method, pattern);
  }
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  route->options = std::move(options);
  Node* node = root_.get();
  bool rest = false;
  std::string_view remaining = pattern.substr(1);
  // The pattern "/" has no segments: its route sits on the root node and matches an empty segment
  // list.
  const bool root = remaining.empty();
  while (!root) {
    const size_t slash = remaining.find('/');
    const std::string_view seg = remaining.substr(0, slash);
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash + 1);
    // Taken from the slash and not from an empty remainder, so "/a/" still yields its final empty
    // segment.
    const bool last = slash == std::string_view::npos;
    if (!seg.empty() && seg.front() == '{') {
      // This turns away "{}"; "{*}" gets through but fails below, when its name is empty without
      // the star.
      if (seg.size() < 3 || seg.back() != '}') return base::Errorf("route %s %s: malformed parameter %q", method, pattern, seg);
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.back() == '*') {
        if (!last) return base::Errorf("route %s %s: a rest parameter must be the last segment", method, pattern);
        name.remove_suffix(1);
        rest = true;
      }
      if (!ValidParamName(name)) return base::Errorf("route %s %s: %q is not a parameter name", method, pattern, name);
      for (const auto& n : route->paramNames) {
        if (n == name) return base::Errorf("route %s %s: parameter %q named twice", method, pattern, name);
      }
      route->paramNames.emplace_back(name);
      // A rest parameter adds no node; its route goes on the rest list of the node before it.
      if (!rest) {
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      }
    } else {
      if (!ValidLiteral(seg)) return base::Errorf("route %s %s: the segment %q is not a literal", method, pattern, seg);
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    if (last) break;
  }
  auto& list = rest ? node->rest : node->here;
  for (const Route* r : list) {
    // Parameter names play no part: GET "/a/{x}" and GET "/a/{y}" end at the same node and clash.
    if (r->method == method) return base::Errorf("route %s %s: the same as %s %s", method, pattern, r->method, r->pattern);
  }
  list.push_back(route.get());
  routes_.push_back(std::move(route));
  return {};
}

Match Router::Find(std::string_view method, const std::vector<std::string>& segments) const {
  Walker w{method, segments, {}, {}, nullptr, {}};
  Match m;
  if (!w.Walk(*root_, 0)) {
    // No node on the way had routes for this path, so the default kNotFound stands.
    if (w.allow.empty()) return m;
    m.kind = Match::Kind::kMethodNotAllowed;
    // The set is sorted and free of duplicates, which gives a stable "GET, HEAD, POST".
    for (const auto& a : w.allow) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  m.kind = Match::Kind::kFound;
  m.route = w.found;
  const auto& names = w.found->paramNames;
  for (size_t i = 0; i < names.size(); ++i) {
    // Names and values are both in path order, and the rest parameter has no entry in values. For
    // "/{id}/{file*}" values holds one item, so i = 1 takes restValue.
    if (i < w.values.size()) {
      m.params.emplace_back(names[i], std::string(w.values[i]));
    } else {
      m.params.emplace_back(names[i], w.restValue);
    }
  }
  return m;
}

std::vector<const Route*> Router::Routes() const {
  std::vector<const Route*> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.get());
  return out;
}

}  // namespace http
