/*
 * Turns the raw bytes of a redemption call into a code and a user id, or into the reason for
 * refusing it. The parser reports each key to key(), which notes it in member_, and then reports
 * the value to the callback for its type, which stores or refuses it by that name. A callback that
 * returns false ends the parse, so the first reason found is the one the caller gets. Missing
 * members can only be told once the whole object has been read.
 */
#include "modules/config/redeem/redeem_body.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace redeem {
namespace {

constexpr uint64_t kMaxUser = 4294967295u;
constexpr const char* kUserRange = "user_id must be a whole number from 0 to 4294967295";

// Reads the one object by events, stopping at the first thing out of place: nothing of an
// unexpected body is ever built in memory.
class BodyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar("null"); }
  bool boolean(bool) override { return Scalar("boolean"); }
  // The parser reports whole numbers with a minus sign here and the others to number_unsigned, so
  // a user_id of -1 gets the range message.
  bool number_integer(number_integer_t v) override {
    if (member_ == "user_id") return Fail(kUserRange);
    (void)v;
    return Scalar("number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (member_ == "user_id") {
      // Must come before the cast: 4294967296 would otherwise wrap to user 0.
      if (v > kMaxUser) return Fail(kUserRange);
      body.userID = static_cast<uint32_t>(v);
      haveUser = true;
      return Done();
    }
    return Scalar("number");
  }
  // Numbers written with a fraction or an exponent arrive here, so 5.0 and 1e3 are refused as a
  // user_id although their values are whole.
  bool number_float(number_float_t, const string_t&) override {
    if (member_ == "user_id") return Fail(kUserRange);
    return Scalar("number");
  }
  bool string(string_t& v) override {
    if (member_ == "code") {
      body.code = std::move(v);
      haveCode = true;
      return Done();
    }
    return Scalar("text");
  }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override {
    // Only the outermost object finds depth_ at 0; a nested one is refused like any other
    // misplaced value.
    if (depth_++ == 0) return true;
    return Scalar("object");
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("body must be a JSON object");
    return Scalar("array");
  }
  bool end_array() override { return true; }
  bool key(string_t& k) override {
    if (k != "code" && k != "user_id") return Fail(base::Sprintf("unknown member %q", k));
    // The flags are set only when a value was accepted; a refused value has already ended the
    // parse.
    if ((k == "code" && haveCode) || (k == "user_id" && haveUser)) {
      return Fail(base::Sprintf("member %q given twice", k));
    }
    member_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The parser's message names its own class first ("[json.exception.parse_error.101] ").
    std::string what = ex.what();
    if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos) what.erase(0, at + 2);
    return Fail("body is not JSON: " + what);
  }

  RedeemBody body;
  bool haveCode = false;
  bool haveUser = false;
  std::string error;

 private:
  // A value where none of its kind belongs.
  bool Scalar(const char* kind) {
    // Depth 0 means the whole body is a bare value, such as 5 or null.
    if (depth_ == 0) return Fail("body must be a JSON object");
    if (member_ == "code") return Fail(base::Sprintf("code must be a text, not %s", kind));
    if (member_ == "user_id") return Fail(kUserRange);
    return Fail("body must be a JSON object");
  }
  bool Done() {
    member_.clear();
    return true;
  }
  bool Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  int depth_ = 0;
  std::string member_;
};

}  // namespace

base::Result<RedeemBody> ParseRedeemBody(std::string_view body, std::optional<uint32_t>* partialUser) {
  BodyReader reader;
  // The last argument makes the parse strict: text after the closing brace is an error too.
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
  // Done before the refusals below. {"user_id":7,"x":1} is refused for "x" yet yields 7, while
  // {"x":1,"user_id":7} stops before the id and leaves *partialUser as it was.
  if (partialUser != nullptr && reader.haveUser) *partialUser = reader.body.userID;
  if (!ok || !reader.error.empty()) {
    return base::Error::New(reader.error.empty() ? "body is not JSON" : reader.error);
  }
  if (!reader.haveCode) return base::Error::New("missing member \"code\"");
  if (!reader.haveUser) return base::Error::New("missing member \"user_id\"");
  return std::move(reader.body);
}

base::Error CheckIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKey) {
    return base::Errorf("Idempotency-Key must be 1 to %d characters", static_cast<int64_t>(kMaxIdempotencyKey));
  }
  for (char c : key) {
    // Bytes above 0x7f fail whether char is signed (they are negative, below 0x21) or unsigned
    // (above 0x7e).
    if (c < 0x21 || c > 0x7e) return base::Error::New("Idempotency-Key must be printable ASCII without blanks");
  }
  return {};
}

// Hashes the bytes as sent, so the same JSON with other spacing counts as another body.
std::string BodyHash(std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  return base::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace redeem
