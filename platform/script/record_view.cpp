// Built with -fno-rtti: the installed engine exports no typeinfo for js::BaseProxyHandler.
// Keep this file free of dynamic_cast and typeid.
#include "platform/script/record_view.h"

#include <cmath>
#include <limits>
#include <new>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include <js/Proxy.h>
#include <js/friend/ErrorMessages.h>
#pragma GCC diagnostic pop

namespace script {

struct ViewScope::Target {
  ViewScope* scope;
  const RecordType* record_type;  // record views
  const ListType* list_type;      // list views, and the owner list of element views
  void* base;                     // the record, or the list
  size_t index;                   // element views: the index in the list
  bool is_element;
  bool is_list;
};

namespace {

using Target = ViewScope::Target;

const char kFamily = 0;

bool IsIdentifier(const std::string& s) {
  if (s.empty()) return false;
  auto start = [](char c) { return c == '_' || c == '$' || std::isalpha(static_cast<unsigned char>(c)); };
  if (!start(s[0])) return false;
  for (char c : s) {
    if (!start(c) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The record a record view reads and writes now, or nullptr (detached, or an element that
// is no longer in its list).
void* RecordOf(const Target& t) {
  if (!t.is_element) return t.base;
  return t.list_type->element(t.base, t.index);
}

const Target* TargetOf(JSObject* proxy) {
  const JS::Value& v = js::GetProxyPrivate(proxy);
  return v.isUndefined() ? nullptr : static_cast<const Target*>(v.toPrivate());
}

// A property key as an index, when it is one.
bool IndexOf(JS::HandleId id, size_t* index) {
  if (!id.isInt()) return false;
  int32_t i = id.toInt();
  if (i < 0) return false;
  *index = static_cast<size_t>(i);
  return true;
}

bool IsLength(JS::HandleId id) {
  return id.isString() && JS_LinearStringEqualsAscii(JS_ASSERT_STRING_IS_LINEAR(id.toString()), "length");
}

// Where a failed store ends: pass on an uncatchable failure, refuse otherwise (a TypeError
// in strict code).
bool Refuse(Store s, JS::ObjectOpResult& result) {
  if (s == Store::kFailed) return false;
  return result.failReadOnly();
}

class ViewHandler : public js::BaseProxyHandler {
 public:
  constexpr ViewHandler() : BaseProxyHandler(&kFamily) {}

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    desc.set(mozilla::Nothing());
    JS::RootedValue v(cx);
    bool found = false;
    if (!Read(cx, proxy, id, &v, &found)) return false;
    if (!found) return true;
    JS::PropertyAttributes attrs{JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Writable};
    if (!IsLength(id)) attrs += JS::PropertyAttribute::Enumerable;
    desc.set(mozilla::Some(JS::PropertyDescriptor::Data(v, attrs)));
    return true;
  }

  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                      JS::Handle<JS::PropertyDescriptor> desc, JS::ObjectOpResult& result) const override {
    if (desc.isAccessorDescriptor() || !desc.hasValue()) return result.fail(JSMSG_CANT_REDEFINE_PROP);
    return Write(cx, proxy, id, desc.value(), result);
  }

  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    const Target* t = TargetOf(proxy);
    if (t == nullptr) return true;
    if (t->is_list) {
      size_t n = t->list_type->size(t->base);
      for (size_t i = 0; i < n; ++i) {
        if (!props.append(JS::PropertyKey::Int(static_cast<int32_t>(i)))) return false;
      }
      JS::RootedId length(cx);
      return JS_StringToId(cx, JS::RootedString(cx, JS_AtomizeString(cx, "length")), &length) &&
             props.append(length);
    }
    if (RecordOf(*t) == nullptr) return true;
    for (const Field& f : t->record_type->fields()) {
      JSString* atom = JS_AtomizeAndPinString(cx, f.tag);
      if (atom == nullptr) return false;
      if (!props.append(JS::PropertyKey::NonIntAtom(atom))) return false;
    }
    return true;
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    bool found = false;
    JS::RootedValue v(cx);
    if (!Read(cx, proxy, id, &v, &found)) return false;
    return found ? result.failCantDelete() : result.succeed();
  }

  bool getPrototypeIfOrdinary(JSContext* cx, JS::HandleObject proxy, bool* is_ordinary,
                              JS::MutableHandleObject protop) const override {
    // Views are made with a static prototype, so the engine does not ask; answer sanely anyway.
    *is_ordinary = true;
    protop.set(js::GetStaticPrototype(proxy));
    return true;
  }

  bool preventExtensions(JSContext* cx, JS::HandleObject proxy, JS::ObjectOpResult& result) const override {
    return result.succeed();  // no property can be added anyway
  }

  bool isExtensible(JSContext* cx, JS::HandleObject proxy, bool* extensible) const override {
    *extensible = false;
    return true;
  }

  bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    JS::RootedValue v(cx);
    if (!Read(cx, proxy, id, &v, bp)) return false;
    if (*bp) return true;
    JS::RootedObject proto(cx, js::GetStaticPrototype(proxy));
    return proto == nullptr || JS_HasPropertyById(cx, proto, id, bp);
  }

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    bool found = false;
    if (!Read(cx, proxy, id, vp, &found)) return false;
    if (found) return true;
    JS::RootedObject proto(cx, js::GetStaticPrototype(proxy));
    if (proto == nullptr) {
      vp.setUndefined();
      return true;
    }
    return JS_ForwardGetPropertyTo(cx, proto, id, receiver, vp);
  }

  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
           JS::HandleValue receiver, JS::ObjectOpResult& result) const override {
    return Write(cx, proxy, id, v, result);
  }

  // List views are arrays to Array.isArray and JSON.stringify.
  bool isArray(JSContext* cx, JS::HandleObject proxy, JS::IsArrayAnswer* answer) const override {
    const Target* t = TargetOf(proxy);
    *answer = t != nullptr && t->is_list ? JS::IsArrayAnswer::Array : JS::IsArrayAnswer::NotArray;
    return true;
  }

  const char* className(JSContext* cx, JS::HandleObject proxy) const override {
    const Target* t = TargetOf(proxy);
    if (t == nullptr) return "Object";
    return t->is_list ? t->list_type->class_name : t->record_type->class_name();
  }

 private:
  // Reads property `id`; *found tells whether it names a field, an element or `length`.
  static bool Read(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::MutableHandleValue vp,
                   bool* found) {
    *found = false;
    const Target* t = TargetOf(proxy);
    if (t == nullptr) return true;
    if (t->is_list) {
      size_t n = t->list_type->size(t->base);
      size_t index = 0;
      if (IsLength(id)) {
        *found = true;
        vp.setNumber(static_cast<double>(n));
        return true;
      }
      if (!IndexOf(id, &index) || index >= n) return true;
      *found = true;
      return t->list_type->get(cx, *t->scope, t->base, index, vp);
    }
    void* record = RecordOf(*t);
    if (record == nullptr) return true;
    const Field* f = t->record_type->Find(id);
    if (f == nullptr) return true;
    *found = true;
    return f->get(cx, *t->scope, record, vp);
  }

  static bool Write(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
                    JS::ObjectOpResult& result) {
    const Target* t = TargetOf(proxy);
    if (t == nullptr) return result.failReadOnly();
    if (t->is_list) return WriteList(cx, *t, id, v, result);
    const Field* f = RecordOf(*t) == nullptr ? nullptr : t->record_type->Find(id);
    if (f == nullptr) return result.failReadOnly();
    if (f->set == nullptr) return result.failReadOnly();
    Store s = f->set(cx, RecordRef(t), v);
    return s == Store::kDone ? result.succeed() : Refuse(s, result);
  }

  static bool WriteList(JSContext* cx, const Target& t, JS::HandleId id, JS::HandleValue v,
                        JS::ObjectOpResult& result) {
    if (IsLength(id)) {
      double d = 0;
      if (!JS::ToNumber(cx, v, &d)) {
        if (!JS_IsExceptionPending(cx)) return false;
        JS_ClearPendingException(cx);
        return result.failReadOnly();
      }
      if (!(d >= 0) || d != std::floor(d) || d > static_cast<double>(kMaxListLength)) {
        JS_ReportErrorNumberASCII(cx, js::GetErrorMessage, nullptr, JSMSG_BAD_ARRAY_LENGTH);
        return false;
      }
      t.list_type->resize(t.base, static_cast<size_t>(d));
      return result.succeed();
    }
    size_t index = 0;
    if (!IndexOf(id, &index)) return result.failReadOnly();
    if (t.list_type->set == nullptr) return result.failReadOnly();
    if (index >= kMaxListLength) {
      JS_ReportErrorNumberASCII(cx, js::GetErrorMessage, nullptr, JSMSG_BAD_ARRAY_LENGTH);
      return false;
    }
    Store s = t.list_type->set(cx, t.base, index, v);
    return s == Store::kDone ? result.succeed() : Refuse(s, result);
  }
};

const ViewHandler kHandler;
const JSClass kViewClass = PROXY_CLASS_DEF("RecordView", JSCLASS_HAS_RESERVED_SLOTS(1));

// A failed conversion: refuse a catchable one quietly, pass on an uncatchable one.
Store Unconvertible(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return Store::kFailed;
  JS_ClearPendingException(cx);
  return Store::kUnconvertible;
}

Store Number(JSContext* cx, JS::HandleValue v, double* d) {
  return JS::ToNumber(cx, v, d) ? Store::kDone : Unconvertible(cx);
}

}  // namespace

void* RecordRef::Get() const {
  const Target* t = static_cast<const Target*>(target_);
  return t == nullptr ? nullptr : RecordOf(*t);
}

RecordType::RecordType(const char* class_name, std::initializer_list<Field> fields)
    : class_name_(class_name) {
  names_.reserve(fields.size());  // fields_ point into names_
  for (const Field& f : fields) {
    std::string name = VisibleName(f.tag);
    if (name.empty()) continue;
    names_.push_back(std::move(name));
    fields_.push_back(Field{names_.back().c_str(), f.get, f.set});
  }
}

std::string RecordType::VisibleName(const char* tag) {
  std::string name = tag == nullptr ? "" : tag;
  name = name.substr(0, name.find(','));
  return IsIdentifier(name) ? name : "";
}

const Field* RecordType::Find(jsid id) const {
  if (!id.isString()) return nullptr;
  JSLinearString* s = JS_ASSERT_STRING_IS_LINEAR(id.toString());
  for (const Field& f : fields_) {
    if (JS_LinearStringEqualsAscii(s, f.tag)) return &f;
  }
  return nullptr;
}

ViewScope::ViewScope(JSContext* cx) : cx_(cx), views_(cx) {}

ViewScope::~ViewScope() { Detach(); }

void ViewScope::Detach() {
  for (JSObject* view : views_) js::SetProxyPrivate(view, JS::UndefinedValue());
  views_.clear();
  cache_.clear();
  owned_.clear();
}

bool ViewScope::Make(Target target, bool is_list, JS::MutableHandleValue out) {
  auto key = std::make_tuple(target.base,
                             is_list ? static_cast<const void*>(target.list_type)
                                     : static_cast<const void*>(target.record_type),
                             target.is_element ? target.index : SIZE_MAX);
  if (auto it = cache_.find(key); it != cache_.end()) {
    out.setObject(*views_[it->second]);
    return true;
  }
  JS::RootedObject proto(cx_, is_list ? JS::GetRealmArrayPrototype(cx_) : JS::GetRealmObjectPrototype(cx_));
  if (proto == nullptr) return false;
  owned_.push_back(std::make_unique<Target>(target));
  js::ProxyOptions options;
  options.setClass(&kViewClass);
  JS::RootedValue priv(cx_, JS::PrivateValue(owned_.back().get()));
  JSObject* view = js::NewProxyObject(cx_, &kHandler, priv, proto, options);
  if (view == nullptr || !views_.append(view)) return false;
  cache_.emplace(key, views_.length() - 1);
  out.setObject(*view);
  return true;
}

bool ViewScope::RecordView(const RecordType& type, void* record, JS::MutableHandleValue out) {
  if (record == nullptr) {
    out.setNull();
    return true;
  }
  return Make(Target{this, &type, nullptr, record, 0, false, false}, false, out);
}

bool ViewScope::ElementView(const RecordType& type, const ListType& list_type, void* list, size_t index,
                            JS::MutableHandleValue out) {
  return Make(Target{this, &type, &list_type, list, index, true, false}, false, out);
}

bool ViewScope::ListView(const ListType& type, void* list, JS::MutableHandleValue out) {
  return Make(Target{this, nullptr, &type, list, 0, false, true}, true, out);
}

Store StoreFlag(JSContext*, JS::HandleValue v, bool* out) {
  *out = JS::ToBoolean(v);
  return Store::kDone;
}

Store StoreUint32(JSContext* cx, JS::HandleValue v, uint32_t* out) {
  double d = 0;
  Store s = Number(cx, v, &d);
  if (s == Store::kDone) *out = JS::ToUint32(d);
  return s;
}

Store StoreInt32(JSContext* cx, JS::HandleValue v, int32_t* out) {
  double d = 0;
  Store s = Number(cx, v, &d);
  if (s == Store::kDone) *out = JS::ToInt32(d);
  return s;
}

Store StoreInt8(JSContext* cx, JS::HandleValue v, int8_t* out) {
  double d = 0;
  Store s = Number(cx, v, &d);
  if (s == Store::kDone) *out = JS::ToInt8(d);
  return s;
}

Store StoreFloat32(JSContext* cx, JS::HandleValue v, float* out) {
  double d = 0;
  Store s = Number(cx, v, &d);
  if (s == Store::kDone) *out = static_cast<float>(d);
  return s;
}

Store StoreText(JSContext* cx, JS::HandleValue v, std::string* out) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  if (str == nullptr) return Unconvertible(cx);
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) return Store::kFailed;
  *out = chars.get();
  return Store::kDone;
}

bool FromText(JSContext* cx, const std::string& s, JS::MutableHandleValue out) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (str == nullptr) return false;
  out.setString(str);
  return true;
}

}  // namespace script
