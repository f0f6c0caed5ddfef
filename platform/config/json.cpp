// JSON, through nlohmann-json's event parser.

#include <vector>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

// nlohmann-json quotes the text it last read ("; last read: '\"s3cr'"); that may be part of a
// password, and the reader's errors are logged, so the echo is cut out.
std::string WithoutInputEcho(std::string message) {
  constexpr std::string_view kEcho = "; last read: '";
  size_t at = message.find(kEcho);
  if (at == std::string::npos) return message;
  size_t end = message.find("'; expected", at + kEcho.size());
  message.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return message;
}

// Builds the tree from nlohmann-json's events, counting values and bounding the depth as it
// goes, so a hostile document is refused before its tree exists (the library's own DOM parser
// would build all of it first).
class Builder : public nlohmann::json_sax<Value> {
 public:
  Value Take() { return std::move(root_); }

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // not part of JSON text
  bool start_object(std::size_t) override { return Open(Value::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw ParseFailure{WithoutInputEcho(e.what())};
  }

 private:
  // Places `v` in the open container (or as the root); returns where it went.
  Value* Place(Value v) {
    budget_.Enter(static_cast<int>(open_.size()));
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];  // a repeated key: the later value wins
    slot = std::move(v);
    return &slot;
  }
  bool Put(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value container) {
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Budget budget_;
  Value root_;
  std::vector<Value*> open_;  // the containers being filled, innermost last
  std::string key_;
};

}  // namespace

Value ParseJson(std::string_view text) {
  Builder builder;
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &builder)) throw ParseFailure{"not a JSON document"};
  } catch (const Value::exception& e) {
    throw ParseFailure{WithoutInputEcho(e.what())};
  }
  return builder.Take();
}

}  // namespace conf::internal
