// Live views of C++ records for scripts.
//
// A view is a proxy object over a record the caller owns: reading a property reads the
// field now, writing one converts the value and stores it in the record. Each record type
// is described by one table (RecordType) of fields: JSON-style tag, and either a value
// (getter and setter) or a reference to another record or to a list. A field is visible
// under the part of its tag before the first comma, and only when that is a valid
// identifier; a tag "-" or an empty tag hides it.
//
// Views find their record by path, never by a kept pointer: the root view holds the record
// the caller passed, and every other view holds its parent view and a step (a field, or an
// index in a list), followed again at each access. So a record that the caller replaces
// during the call (a callback that sets a new pet) is never touched through a stale
// pointer: the view reads and writes the record now found on its path, and reads as an
// empty object (refusing writes) while there is none.
//
// Lists (ListType, over std::vector) appear as array-like views with `length` and numbered
// elements (indices up to 2^32 - 2, as for arrays), and the array methods work on them as on
// a plain array. Writing an index at or past the end, or setting `length` higher, lengthens
// the list with zero-valued elements; lowering `length` shortens it. An element of a list of
// records is a view of the record at its index; assigning an object to an index stores a
// record made from the object's fields (by name, converted as below; missing ones are
// zero-valued). A record that leaves its list (overwritten, deleted, or cut off by a shorter
// length) keeps living in the views that held it, as a copy no longer in the list, as an
// array element object would; deleting an element leaves a zero-valued one in its place
// (lists have no holes). Growing a list is charged to the call's memory (ChargeCallMemory,
// engine.h), and so is, before the engine builds them, what enumerating a list's keys costs
// the engine; past what the call may allocate the call stops as out of memory.
//
// A view's properties are data properties that are writable, configurable and (but for a
// list's `length`) enumerable. Writing one stores the value; a write meant for another object
// (an object whose prototype is a view, Reflect.set with another receiver) defines the
// property on that object, as for any ordinary object. A value that cannot be stored in a
// field (a symbol or a BigInt for a number, a symbol for a text, a non-object for a record, a
// text longer than kMaxTextChars, a value whose own valueOf or toString throws), a write to a
// name that is no field, and a write to a read-only field leave the record unchanged:
// silently in non-strict code, with a TypeError saying what was wrong in strict code (a
// conversion's exception named in it), and as false from Reflect.set. Defining a property as
// anything the view cannot honour (read-only, non-configurable, an accessor; Object.freeze
// and Object.seal) fails with a TypeError (false from Reflect.defineProperty). Messages show
// a key or a thrown value cut to a few hundred bytes. Any other name reads as on an ordinary
// empty object (record views inherit Object.prototype, list views Array.prototype).
//
// Every access first lets the engine act on a pending request to stop the call (its time
// budget, its memory), and every write checks the call's deadline before it changes the
// record (CallMayGoOn, engine.h): nothing reaches the caller's records once the call is over
// its budget, however long the built-in that makes the access runs.
//
// Views live only as long as their ViewScope: its destructor detaches the root, after which
// every view of the scope reads as an empty object and refuses writes. The root record must
// outlive the scope. C++ exceptions never leave a view's handlers (std::bad_alloc stops the
// call as out of memory).
//
// Thread-safety: a scope and its views belong to the thread (and realm) that made them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/script/engine.h"
#include "platform/script/jsapi_includes.h"

namespace script {

class RecordType;
struct ListType;

// The longest text a text field takes, in UTF-16 code units (as the script counts them): far
// more than any word of a battle, and small enough that converting it is cheap.
inline constexpr size_t kMaxTextChars = size_t{1} << 16;

// What storing a value into a field came to. All but kDone leave the field unchanged.
enum class Store {
  kDone,             // stored
  kSymbolToNumber,   // the value cannot be stored (nothing pending): a symbol for a number,
  kBigIntToNumber,   //   a BigInt for a number,
  kSymbolToString,   //   a symbol for a text,
  kNotAnObject,      //   not an object for a record,
  kTextTooLong,      //   a text longer than kMaxTextChars
  kThrew,            // converting it threw: the exception is pending (the view refuses the value)
  kFailed,           // an uncatchable failure (out of memory, a stopped call); pass it on
};

// The record a setter stores into. Converting a value may run script code, which may move
// or replace the record, so setters convert first and ask for the record only then; nullptr
// means it is gone and nothing is stored.
class RecordRef {
 public:
  explicit RecordRef(JS::HandleObject view) : view_(view), record_(nullptr) {}
  explicit RecordRef(void* record) : view_(nullptr), record_(record) {}
  void* Get() const;

 private:
  JS::HandleObject view_;
  void* record_;
};

struct Field {
  const char* tag;
  // A value field: read and write the value (set nullptr: read-only).
  bool (*get)(JSContext* cx, const void* record, JS::MutableHandleValue out);
  Store (*set)(JSContext* cx, const RecordRef& record, JS::HandleValue value);
  // A reference field: the record or list it refers to (nullptr: absent, read as null), and
  // its type. References are read-only; their records and elements are written through.
  void* (*child)(void* record);
  const RecordType& (*child_record)();
  const ListType* child_list;
};

class RecordType {
 public:
  // A record type has at most this many reference fields (records and lists it refers to).
  static constexpr size_t kMaxReferences = 6;

  // `fields` in record order; hidden fields are dropped here. Throws std::invalid_argument
  // for more than kMaxReferences reference fields.
  RecordType(const char* class_name, std::initializer_list<Field> fields);
  const char* class_name() const { return class_name_; }
  // The index of the visible field named by `id`, or -1.
  int Find(JSContext* cx, jsid id) const;
  const std::vector<Field>& fields() const { return fields_; }
  // The place of field `index` among the reference fields (-1 for a value field).
  int ReferenceIndex(int index) const { return references_[static_cast<size_t>(index)]; }
  // The visible name of a tag ("" when hidden).
  static std::string VisibleName(const char* tag);

 private:
  const char* class_name_;
  std::vector<Field> fields_;  // tag replaced by the visible name
  std::vector<std::string> names_;
  std::vector<int> references_;
};

// A list held as std::vector<T>; made by VectorList<T>() (values) or RecordList<T>() (records).
struct ListType {
  static constexpr size_t kMaxElementSize = 64;
  const char* class_name;
  const RecordType& (*element_record)();  // records; nullptr for a list of values
  size_t element_size;
  size_t (*size)(const void* list);
  size_t (*capacity)(const void* list);
  void (*reserve)(void* list, size_t n);  // may throw std::bad_alloc
  void (*resize)(void* list, size_t n);   // new elements are zero-valued
  void* (*element)(void* list, size_t index);  // nullptr past the end
  // One element as a value: construct a zero-valued one in `at` (kMaxElementSize bytes,
  // suitably aligned), destroy it, copy it into the list's slot, copy it to the heap (a
  // record leaving its list; may throw std::bad_alloc) and free such a copy.
  void (*construct)(void* at);
  void (*destroy)(void* at);
  void (*assign)(void* slot, const void* element);
  void* (*clone)(const void* element);
  void (*free_clone)(void* element);
  // Lists of values: an element as a script value, and a script value as an element.
  bool (*to_script)(JSContext* cx, const void* element, JS::MutableHandleValue out);
  Store (*from_script)(JSContext* cx, JS::HandleValue value, void* element);
};

class ViewScope {
 public:
  explicit ViewScope(JSContext* cx);
  ~ViewScope();
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;

  // A view of `record` into `out` (null when `record` is nullptr): the scope's root. False
  // with the failure pending (or a stopped call) when the view cannot be made.
  bool RecordView(const RecordType& type, void* record, JS::MutableHandleValue out);

  // Detaches every view (the destructor does it too).
  void Detach();

 private:
  JSContext* cx_;
  JS::RootedObject root_;
};

// Conversions between script values and field types, by the rules above: a flag takes the
// value's truthiness; an integer the number truncated toward zero and wrapped to its width
// (NaN and the infinities give 0); a float the number rounded to 32 bits; a text the value's
// string form, whole (up to kMaxTextChars). Text stored into a record is charged to the call's
// memory. The conversion may run script code (an object's valueOf); it stores into `out` only.
Store StoreFlag(JSContext* cx, JS::HandleValue v, bool* out);
Store StoreUint32(JSContext* cx, JS::HandleValue v, uint32_t* out);
Store StoreInt32(JSContext* cx, JS::HandleValue v, int32_t* out);
Store StoreInt8(JSContext* cx, JS::HandleValue v, int8_t* out);
Store StoreFloat32(JSContext* cx, JS::HandleValue v, float* out);
Store StoreText(JSContext* cx, JS::HandleValue v, std::string* out);
bool FromText(JSContext* cx, const std::string& s, JS::MutableHandleValue out);
// JS::ToNumber, except that a text made of pieces (a rope) is made flat only when the call may
// afford it (MayFlatten, engine.h). False with the failure pending, or nothing pending when the
// call was stopped.
bool ToNumberBounded(JSContext* cx, JS::HandleValue v, double* out);
// Replaces `*field` by `text`, charging the call for any growth. False (with the call
// stopped) when that is over the call's memory.
bool AssignText(JSContext* cx, std::string* field, std::string&& text);

namespace detail {
template <class V>
bool ToScript(JSContext* cx, const V& v, JS::MutableHandleValue out) {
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
template <class V>
Store FromScript(JSContext* cx, JS::HandleValue value, V* out) {
  if constexpr (std::is_same_v<V, bool>) return StoreFlag(cx, value, out);
  if constexpr (std::is_same_v<V, uint32_t>) return StoreUint32(cx, value, out);
  if constexpr (std::is_same_v<V, int32_t>) return StoreInt32(cx, value, out);
  if constexpr (std::is_same_v<V, int8_t>) return StoreInt8(cx, value, out);
  if constexpr (std::is_same_v<V, float>) return StoreFloat32(cx, value, out);
  if constexpr (std::is_same_v<V, std::string>) return StoreText(cx, value, out);
}
template <class T>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};
template <auto M>
bool GetMember(JSContext* cx, const void* record, JS::MutableHandleValue out) {
  using MO = MemberOf<decltype(M)>;
  return ToScript(cx, static_cast<const typename MO::Record*>(record)->*M, out);
}
template <auto M>
Store SetMember(JSContext* cx, const RecordRef& ref, JS::HandleValue value) {
  using MO = MemberOf<decltype(M)>;
  typename MO::Value converted{};
  Store s = FromScript(cx, value, &converted);
  if (s != Store::kDone) return s;
  if (!CallMayGoOn(cx)) return Store::kFailed;
  void* record = ref.Get();
  if (record == nullptr) return Store::kDone;
  auto& field = static_cast<typename MO::Record*>(record)->*M;
  if constexpr (std::is_same_v<typename MO::Value, std::string>) {
    if (!AssignText(cx, &field, std::move(converted))) return Store::kFailed;
  } else {
    field = converted;
  }
  return Store::kDone;
}
template <class T>
struct VectorOps {
  using Vec = std::vector<T>;
  static_assert(sizeof(T) <= ListType::kMaxElementSize && alignof(T) <= alignof(std::max_align_t));
  static size_t Size(const void* l) { return static_cast<const Vec*>(l)->size(); }
  static size_t Capacity(const void* l) { return static_cast<const Vec*>(l)->capacity(); }
  static void Reserve(void* l, size_t n) { static_cast<Vec*>(l)->reserve(n); }
  static void Resize(void* l, size_t n) { static_cast<Vec*>(l)->resize(n); }
  static void* Element(void* l, size_t i) {
    auto* v = static_cast<Vec*>(l);
    return i < v->size() ? &(*v)[i] : nullptr;
  }
  static void Construct(void* at) { new (at) T{}; }
  static void Destroy(void* at) { static_cast<T*>(at)->~T(); }
  static void Assign(void* slot, const void* e) { *static_cast<T*>(slot) = *static_cast<const T*>(e); }
  static void* Clone(const void* e) { return new T(*static_cast<const T*>(e)); }
  static void FreeClone(void* e) { delete static_cast<T*>(e); }
  static bool ElementToScript(JSContext* cx, const void* e, JS::MutableHandleValue out) {
    return ToScript(cx, *static_cast<const T*>(e), out);
  }
  static Store ElementFromScript(JSContext* cx, JS::HandleValue value, void* e) {
    return FromScript(cx, value, static_cast<T*>(e));
  }
};
}  // namespace detail

// Field table entries.
template <auto M>
constexpr Field ValueField(const char* tag) {
  return Field{tag, &detail::GetMember<M>, &detail::SetMember<M>, nullptr, nullptr, nullptr};
}
constexpr Field HiddenField() { return Field{"-", nullptr, nullptr, nullptr, nullptr, nullptr}; }
constexpr Field RecordRefField(const char* tag, void* (*child)(void*), const RecordType& (*type)()) {
  return Field{tag, nullptr, nullptr, child, type, nullptr};
}
constexpr Field ListField(const char* tag, void* (*child)(void*), const ListType& type) {
  return Field{tag, nullptr, nullptr, child, nullptr, &type};
}

// List types over std::vector<T>: of values (bool, integers, float, text) or of records.
template <class T>
constexpr ListType VectorList(const char* class_name) {
  using O = detail::VectorOps<T>;
  return ListType{class_name,  nullptr,      sizeof(T),  &O::Size,           &O::Capacity,
                  &O::Reserve, &O::Resize,   &O::Element, &O::Construct,     &O::Destroy,
                  &O::Assign,  &O::Clone,    &O::FreeClone, &O::ElementToScript, &O::ElementFromScript};
}
template <class T>
constexpr ListType RecordList(const char* class_name, const RecordType& (*element_record)()) {
  using O = detail::VectorOps<T>;
  return ListType{class_name,  element_record, sizeof(T),  &O::Size,       &O::Capacity,
                  &O::Reserve, &O::Resize,     &O::Element, &O::Construct, &O::Destroy,
                  &O::Assign,  &O::Clone,      &O::FreeClone, nullptr,      nullptr};
}

}  // namespace script
