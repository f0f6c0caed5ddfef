/*
 * Builds errors as links of a shared, immutable chain: each Error points at one Data, whose cause
 * is again an Error. The accessors accept an empty Error, and Root and Is walk the chain until a
 * null pointer.
 */
#include "platform/base/error.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace base {

struct Error::Data {
  std::string message;
  Error cause;
  std::string stack;
};

namespace {
// Empty results that accessors can return by reference when there is no Data.
const std::string kEmpty;
const Error kNoError;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), Error(), {}}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::move(cause), {}}));
}

Error Error::WithStack(std::string message) {
  std::ostringstream out;
  // Skips one innermost frame and records at most 64.
  out << boost::stacktrace::stacktrace(1, 64);
  return Error(std::make_shared<const Data>(Data{std::move(message), Error(), out.str()}));
}

const std::string& Error::Message() const { return d_ ? d_->message : kEmpty; }
const Error& Error::Cause() const { return d_ ? d_->cause : kNoError; }
const std::string& Error::Stack() const { return d_ ? d_->stack : kEmpty; }

const Error& Error::Root() const {
  const Error* e = this;
  while (e->d_ && e->d_->cause.d_) e = &e->d_->cause;
  return *e;
}

bool Error::Is(const Error& target) const {
  // An empty target matches nothing, since the loop visits only non-null links.
  for (const Error* e = this; e->d_; e = &e->d_->cause) {
    if (e->d_ == target.d_) return true;
  }
  return false;
}

}  // namespace base
