// Live views of C++ records for scripts.
//
// A view is a proxy object over a record the caller owns: reading a property reads the
// field now, writing one converts the value and stores it in the record. Each record type
// is described by one table (RecordType) of fields: JSON-style tag, getter and setter. A
// field is visible under the part of its tag before the first comma, and only when that is
// a valid identifier; a tag "-" or an empty tag hides it. Lists (ListType) appear as
// array-like views with `length` and numbered elements; writing past the end or raising
// `length` lengthens the list with zero-valued elements, lowering `length` shortens it
// (lists are capped at kMaxListLength elements; a longer length is a RangeError).
//
// A value that cannot be converted for a field, a write to a name that is no field, and a
// write to a read-only field leave the record unchanged: silently in non-strict code, with a
// TypeError ("NAME" is read-only) in strict code. Any other name reads as on an ordinary empty object (record
// views inherit Object.prototype, list views Array.prototype).
//
// Views live only as long as their ViewScope: its destructor detaches every view it made,
// after which a view reads as an empty object and refuses writes. Records must outlive
// their scope. Elements of record lists are addressed by (list, index), so a view never
// points into storage the list has since reallocated.
//
// Thread-safety: a scope and its views belong to the thread (and realm) that made them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/script/jsapi_includes.h"

namespace script {

inline constexpr size_t kMaxListLength = size_t{1} << 24;

class ViewScope;

// What storing a value into a field came to.
enum class Store {
  kDone,           // stored
  kUnconvertible,  // the value cannot be converted; the field is unchanged, nothing pending
  kFailed,         // an uncatchable failure (out of memory); pass it on
};

// The record a setter stores into. Converting a value may run script code, which may move
// the record (an element of a list the script lengthens), so setters convert first and ask
// for the record only then; nullptr means it is gone and nothing is stored.
class RecordRef {
 public:
  explicit RecordRef(const void* target) : target_(target) {}
  void* Get() const;

 private:
  const void* target_;
};

struct Field {
  const char* tag;
  bool (*get)(JSContext* cx, ViewScope& scope, void* record, JS::MutableHandleValue out);
  Store (*set)(JSContext* cx, const RecordRef& record, JS::HandleValue value);  // nullptr: read-only
};

class RecordType {
 public:
  // `fields` in record order; hidden fields are dropped here.
  RecordType(const char* class_name, std::initializer_list<Field> fields);
  const char* class_name() const { return class_name_; }
  // The visible field named by `id`, or nullptr.
  const Field* Find(jsid id) const;
  const std::vector<Field>& fields() const { return fields_; }
  // The visible name of a tag ("" when hidden).
  static std::string VisibleName(const char* tag);

 private:
  const char* class_name_;
  std::vector<Field> fields_;  // tag replaced by the visible name
  std::vector<std::string> names_;
};

struct ListType {
  const char* class_name;
  size_t (*size)(void* list);
  void (*resize)(void* list, size_t n);  // new elements are zero-valued
  bool (*get)(JSContext* cx, ViewScope& scope, void* list, size_t index, JS::MutableHandleValue out);
  // Converts `value`, then stores it at `index`, lengthening the list when needed (the
  // conversion may have run script code that changed the list). nullptr: no writes.
  Store (*set)(JSContext* cx, void* list, size_t index, JS::HandleValue value);
  void* (*element)(void* list, size_t index);  // record lists: the element, nullptr past the end
};

class ViewScope {
 public:
  explicit ViewScope(JSContext* cx);
  ~ViewScope();
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;

  // A view of `record` into `out`, or null when `record` is nullptr. The same record gives
  // the same object within the scope. False with an exception pending on failure.
  bool RecordView(const RecordType& type, void* record, JS::MutableHandleValue out);
  // A view of element `index` of a list of records.
  bool ElementView(const RecordType& type, const ListType& list_type, void* list, size_t index,
                   JS::MutableHandleValue out);
  // An array-like view of `list`.
  bool ListView(const ListType& type, void* list, JS::MutableHandleValue out);

  // Detaches every view (the destructor does it too).
  void Detach();

  struct Target;  // what a view's private slot points to

 private:
  bool Make(Target target, bool is_list, JS::MutableHandleValue out);
  JSContext* cx_;
  std::vector<std::unique_ptr<Target>> owned_;
  JS::RootedVector<JSObject*> views_;
  std::map<std::tuple<const void*, const void*, size_t>, size_t> cache_;
};

// Conversions of script values to field types (the setter side), by the rules above.
Store StoreFlag(JSContext* cx, JS::HandleValue v, bool* out);
Store StoreUint32(JSContext* cx, JS::HandleValue v, uint32_t* out);
Store StoreInt32(JSContext* cx, JS::HandleValue v, int32_t* out);
Store StoreInt8(JSContext* cx, JS::HandleValue v, int8_t* out);
Store StoreFloat32(JSContext* cx, JS::HandleValue v, float* out);
Store StoreText(JSContext* cx, JS::HandleValue v, std::string* out);
// And back (the getter side).
bool FromText(JSContext* cx, const std::string& s, JS::MutableHandleValue out);

// Field table entries for plain value members (bool, uint32_t, int32_t, float, std::string).
namespace detail {
template <class T>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};
template <auto M>
bool GetMember(JSContext* cx, ViewScope&, void* record, JS::MutableHandleValue out) {
  using MO = MemberOf<decltype(M)>;
  const auto& v = static_cast<typename MO::Record*>(record)->*M;
  using V = typename MO::Value;
  if constexpr (std::is_same_v<V, bool>) {
    out.setBoolean(v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return FromText(cx, v, out);
  } else if constexpr (std::is_same_v<V, float>) {
    out.setNumber(static_cast<double>(v));
  } else {
    out.setNumber(v);
  }
  return true;
}
template <auto M>
Store SetMember(JSContext* cx, const RecordRef& ref, JS::HandleValue value) {
  using MO = MemberOf<decltype(M)>;
  using V = typename MO::Value;
  V converted{};
  Store s = Store::kDone;
  if constexpr (std::is_same_v<V, bool>) s = script::StoreFlag(cx, value, &converted);
  if constexpr (std::is_same_v<V, uint32_t>) s = script::StoreUint32(cx, value, &converted);
  if constexpr (std::is_same_v<V, int32_t>) s = script::StoreInt32(cx, value, &converted);
  if constexpr (std::is_same_v<V, float>) s = script::StoreFloat32(cx, value, &converted);
  if constexpr (std::is_same_v<V, std::string>) s = script::StoreText(cx, value, &converted);
  if (s != Store::kDone) return s;
  if (void* record = ref.Get()) static_cast<typename MO::Record*>(record)->*M = std::move(converted);
  return Store::kDone;
}
}  // namespace detail

template <auto M>
constexpr Field ValueField(const char* tag) {
  return Field{tag, &detail::GetMember<M>, &detail::SetMember<M>};
}

}  // namespace script
