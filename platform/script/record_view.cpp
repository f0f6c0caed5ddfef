// Built with -fno-rtti: the installed engine exports no typeinfo for js::BaseProxyHandler.
// Keep this file free of dynamic_cast and typeid.
#include "platform/script/record_view.h"

#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/script/engine.h"
#include "platform/script/error_report.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Proxy.h>
#include <js/friend/ErrorMessages.h>
#pragma GCC diagnostic pop

namespace script {
namespace {

// A view's reserved slots. The proxy's private value is the record (or list) itself for a
// root view (undefined once detached) and for a record that has left its list (a copy, owned
// by a holder object the view keeps); other views find theirs through their parent. Views
// have no finalizer of their own, so the engine makes them in its nursery, where the views of
// a call die cheaply.
enum Slot {
  kSlotType,      // PrivateValue: the RecordType, or the ListType of a list view
  kSlotKind,      // Int32: Kind
  kSlotParent,    // the parent view (field and element views)
  kSlotStep,      // Number: the field's index in the parent's type, or the element's index
  kSlotChildren,  // list views: a prototype-less object holding the element views made past the first few
  kSlotOwner,     // a copied element: the holder object that owns the copy
  kSlotMade,      // Number: one past the highest step a child view was made for (list views)
  kSlotFirstReference,  // record views: the view of each reference field made so far; list
                        // views: the views of their first elements
  kSlotCount = kSlotFirstReference + RecordType::kMaxReferences
};

enum Kind : int32_t {
  kRootRecord,
  kFieldRecord,    // a record a field refers to
  kFieldList,      // a list a field refers to
  kElementRecord,  // an element of a list of records
  kCopiedRecord,   // an element that has left its list
};

const char kFamily = 0;

bool IsList(Kind k) { return k == kFieldList; }

bool IsIdentifier(const std::string& s) {
  if (s.empty()) return false;
  auto start = [](char c) { return c == '_' || c == '$' || std::isalpha(static_cast<unsigned char>(c)); };
  if (!start(s[0])) return false;
  for (char c : s) {
    if (!start(c) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Kind KindOf(JSObject* view) { return static_cast<Kind>(js::GetProxyReservedSlot(view, kSlotKind).toInt32()); }
const RecordType* RecordTypeOf(JSObject* view) {
  return static_cast<const RecordType*>(js::GetProxyReservedSlot(view, kSlotType).toPrivate());
}
const ListType* ListTypeOf(JSObject* view) {
  return static_cast<const ListType*>(js::GetProxyReservedSlot(view, kSlotType).toPrivate());
}
JSObject* ParentOf(JSObject* view) { return &js::GetProxyReservedSlot(view, kSlotParent).toObject(); }
size_t StepOf(JSObject* view) { return static_cast<size_t>(js::GetProxyReservedSlot(view, kSlotStep).toNumber()); }

bool IsView(JSObject* obj) { return js::IsProxy(obj) && js::GetProxyHandler(obj)->family() == &kFamily; }

// The record or list a view reads and writes now: its path followed from the root, or
// nullptr (detached, an absent reference, an element past the end of its list).
void* Resolve(JSObject* view) {
  switch (KindOf(view)) {
    case kRootRecord:
    case kCopiedRecord: {
      const JS::Value& v = js::GetProxyPrivate(view);
      return v.isUndefined() ? nullptr : v.toPrivate();
    }
    case kFieldRecord:
    case kFieldList: {
      JSObject* parent = ParentOf(view);
      void* record = Resolve(parent);
      if (record == nullptr) return nullptr;
      return RecordTypeOf(parent)->fields()[StepOf(view)].child(record);
    }
    case kElementRecord: {
      JSObject* parent = ParentOf(view);
      void* list = Resolve(parent);
      return list == nullptr ? nullptr : ListTypeOf(parent)->element(list, StepOf(view));
    }
  }
  return nullptr;
}

// A property key as an array index (0 to 2^32 - 2), when it is one. The engine keeps indices
// past 2^31 - 1 as strings.
bool IndexOf(JS::HandleId id, size_t* index) {
  if (id.isInt()) {
    int32_t i = id.toInt();
    if (i < 0) return false;
    *index = static_cast<size_t>(i);
    return true;
  }
  uint32_t i = 0;
  if (!id.isString() || !js::StringIsArrayIndex(JS_ASSERT_STRING_IS_LINEAR(id.toString()), &i)) return false;
  *index = i;
  return true;
}

// What enumerating one element of a list costs the engine at most: its key in the key list,
// the key's text, and a slot in the array or iterator made of them.
constexpr size_t kBytesPerListKey = 64;

// The keys of a record type's fields as the calling thread's engine knows them. They are
// pinned atoms, so a key names a field exactly when it is the same key; nullptr when the
// engine cannot make them (nothing is left pending).
const std::vector<jsid>* FieldKeys(JSContext* cx, const RecordType& type) {
  struct Entry {
    const RecordType* type;
    std::vector<jsid> keys;
  };
  thread_local std::vector<Entry> cache;  // a few: one per record type
  for (const Entry& e : cache) {
    if (e.type == &type) return &e.keys;
  }
  std::vector<jsid> keys;
  for (const Field& f : type.fields()) {
    JSString* atom = JS_AtomizeAndPinString(cx, f.tag);
    if (atom == nullptr) {
      JS_ClearPendingException(cx);
      return nullptr;
    }
    keys.push_back(JS::PropertyKey::NonIntAtom(atom));
  }
  cache.push_back(Entry{&type, std::move(keys)});
  return &cache.back().keys;
}

bool IsLength(JSContext* cx, JS::HandleId id) {
  thread_local jsid length = JS::PropertyKey::Void();  // the pinned atom "length"
  if (!id.isString()) return false;
  if (length.isVoid()) {
    if (JSString* atom = JS_AtomizeAndPinString(cx, "length")) {
      length = JS::PropertyKey::NonIntAtom(atom);
    } else {
      JS_ClearPendingException(cx);
      return JS_LinearStringEqualsAscii(JS_ASSERT_STRING_IS_LINEAR(id.toString()), "length");
    }
  }
  return id.get() == length;
}

// Whether a conversion failed with an exception (pending) or uncatchably.
Store Threw(JSContext* cx) { return JS_IsExceptionPending(cx) ? Store::kThrew : Store::kFailed; }

// `v` as a primitive for a number (hint "number") or a text (hint "string"): objects go
// through their own conversion, which may run script code.
Store Primitive(JSContext* cx, JS::HandleValue v, JSType hint, JS::MutableHandleValue out) {
  if (!v.isObject()) {
    out.set(v);
    return Store::kDone;
  }
  JS::RootedObject obj(cx, &v.toObject());
  return JS::ToPrimitive(cx, obj, hint, out) ? Store::kDone : Threw(cx);
}

Store Number(JSContext* cx, JS::HandleValue v, double* d) {
  JS::RootedValue prim(cx);
  if (Store s = Primitive(cx, v, JSTYPE_NUMBER, &prim); s != Store::kDone) return s;
  if (prim.isSymbol()) return Store::kSymbolToNumber;
  if (prim.isBigInt()) return Store::kBigIntToNumber;
  if (prim.isString() && !MayFlatten(cx, prim.toString())) return Store::kFailed;
  return JS::ToNumber(cx, prim, d) ? Store::kDone : Threw(cx);
}

// How much of a property key or a thrown value a refusal's message shows.
constexpr size_t kMaxShownBytes = 200;

// `id` as a message shows it: a name in quotes, an index as a number, a symbol as Symbol(...);
// cut to kMaxShownBytes before it is copied.
std::string ShownKey(JSContext* cx, JS::HandleId id) {
  if (id.isInt()) return std::to_string(id.toInt());
  JS::RootedValue key(cx);
  if (!JS_IdToValue(cx, id, &key)) {
    JS_ClearPendingException(cx);
    return "?";
  }
  if (key.isString()) return "\"" + Utf8Text(cx, key.toString(), kMaxShownBytes) + "\"";
  return DescribeValue(cx, key, kMaxShownBytes);
}

// Refusals are reported by the engine, which knows whether the code that asked is strict: the
// handler fails the operation with kRefusalCode, which the engine ignores in non-strict code,
// turns into `false` for Reflect.set and Reflect.defineProperty, and otherwise reports. To
// report it, the engine asks the view for its "toSource" before anything else can touch a
// view; that request throws the view's own TypeError, made here, instead. So the message is
// the view's, it names the key cut short, and it is made only when it is thrown.
constexpr uint32_t kRefusalCode = JSMSG_OBJECT_NOT_EXTENSIBLE;

// Each handler call of the thread counts one, so that the engine's request can be told from
// any other access.
thread_local uint64_t t_handler_calls = 0;

struct PendingRefusal {
  uint64_t handler_call = 0;  // the handler call that refused (0: none)
  JSObject* view = nullptr;   // compared only; nothing is allocated before the engine asks
  std::string message;
};
thread_local PendingRefusal t_refusal;

const JSErrorFormatString kRefusalFormat = {"VIEW_REFUSED", "{0}", 1, JSEXN_TYPEERR};
const JSErrorFormatString* RefusalFormat(void*, const unsigned) { return &kRefusalFormat; }

bool Refuse(JS::HandleObject view, std::string message, JS::ObjectOpResult& result) {
  t_refusal = PendingRefusal{t_handler_calls, view, std::move(message)};
  return result.fail(kRefusalCode);
}

// In the `get` handler: when the engine is asking for the refusal it is about to report,
// throws it (true: the caller returns false).
bool ThrowPendingRefusal(JSContext* cx, JSObject* view, JS::HandleId id) {
  if (t_refusal.handler_call != t_handler_calls || t_refusal.view != view || !id.isAtom() ||
      !JS_LinearStringEqualsAscii(JS_ASSERT_STRING_IS_LINEAR(id.toString()), "toSource")) {
    return false;
  }
  t_refusal.handler_call = 0;
  JS_ReportErrorNumberUTF8(cx, RefusalFormat, nullptr, 0, t_refusal.message.c_str());
  return true;
}

// Where a failed store ends: pass on an uncatchable failure; refuse a value that cannot be
// stored, saying why (silently in non-strict code). A conversion that threw is refused too, its
// exception (taken here) named in the message.
bool RefuseStore(JSContext* cx, JS::HandleObject view, JS::HandleId id, Store s, JS::ObjectOpResult& result) {
  switch (s) {
    case Store::kDone: return result.succeed();
    case Store::kSymbolToNumber: return Refuse(view, "can't convert symbol to number", result);
    case Store::kBigIntToNumber: return Refuse(view, "can't convert BigInt to number", result);
    case Store::kSymbolToString: return Refuse(view, "can't convert symbol to string", result);
    case Store::kNotAnObject: return Refuse(view, ShownKey(cx, id) + " is not a non-null object", result);
    case Store::kTextTooLong:
      return Refuse(view, "can't store a text of more than " + std::to_string(kMaxTextChars) + " characters in " +
                              ShownKey(cx, id), result);
    case Store::kThrew: {
      JS::RootedValue thrown(cx);
      if (!JS_GetPendingException(cx, &thrown)) return false;
      JS_ClearPendingException(cx);
      return Refuse(view, "can't convert the value for " + ShownKey(cx, id) + ": " +
                              DescribeValue(cx, thrown, kMaxShownBytes), result);
    }
    case Store::kFailed: return false;
  }
  return false;
}

bool RefuseReadOnly(JSContext* cx, JS::HandleObject view, JS::HandleId id, JS::ObjectOpResult& result) {
  return Refuse(view, ShownKey(cx, id) + " is read-only", result);
}

// Refuses to define `id` as asked (false from Reflect.defineProperty, a TypeError from
// Object.defineProperty, in every mode: what was asked cannot be honoured).
bool RefuseDefinition(JSContext* cx, JS::HandleObject view, JS::HandleId id, JS::ObjectOpResult& result,
                      const std::string& why) {
  return Refuse(view, "can't define " + ShownKey(cx, id) + why, result);
}

// Runs a handler's body; no C++ exception leaves it.
template <class F>
bool Guard(JSContext* cx, F&& body) noexcept {
  ++t_handler_calls;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    JS_ClearPendingException(cx);
    StopOutOfMemory(cx);
    return false;
  } catch (...) {
    JS_ClearPendingException(cx);
    StashCppException(cx, std::current_exception());
    return false;
  }
}

// An element value in a suitably aligned buffer, destroyed with the buffer.
class ElementBuffer {
 public:
  explicit ElementBuffer(const ListType& type) : type_(type) { type_.construct(bytes_); }
  ~ElementBuffer() { type_.destroy(bytes_); }
  void* get() { return bytes_; }

 private:
  const ListType& type_;
  alignas(std::max_align_t) unsigned char bytes_[ListType::kMaxElementSize];
};

const JSClass kViewClass = PROXY_CLASS_DEF("RecordView", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount));

// The owner of a record that has left its list: frees the copy when the last view of it dies.
enum CopySlot { kCopyType, kCopyRecord, kCopySlotCount };
void FinalizeCopy(JS::GCContext*, JSObject* holder) {
  const JS::Value& type = JS::GetReservedSlot(holder, kCopyType);
  const JS::Value& record = JS::GetReservedSlot(holder, kCopyRecord);
  if (!type.isUndefined() && !record.isUndefined()) static_cast<const ListType*>(type.toPrivate())->free_clone(record.toPrivate());
}
const JSClassOps kCopyOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, FinalizeCopy, nullptr, nullptr, nullptr};
const JSClass kCopyClass = {"RecordCopy", JSCLASS_HAS_RESERVED_SLOTS(kCopySlotCount) | JSCLASS_BACKGROUND_FINALIZE,
                            &kCopyOps};

class ViewHandler : public js::BaseProxyHandler {
 public:
  constexpr ViewHandler() : BaseProxyHandler(&kFamily) {}

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    return Guard(cx, [&] {
      desc.set(mozilla::Nothing());
      if (!JS_CheckForInterrupt(cx)) return false;
      JS::RootedValue v(cx);
      bool found = false;
      if (!Read(cx, proxy, id, &v, &found)) return false;
      if (found) desc.set(mozilla::Some(JS::PropertyDescriptor::Data(v, Attributes(cx, id))));
      return true;
    });
  }

  // What a view can be is what it is: a writable, configurable data property (enumerable but
  // for `length`). A definition that asks for anything else is refused; one that asks for
  // nothing but a value is a write.
  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                      JS::Handle<JS::PropertyDescriptor> desc, JS::ObjectOpResult& result) const override {
    return Guard(cx, [&] {
      if (!Defines(cx, proxy, id)) {
        if (IsList(KindOf(proxy))) {
          return RefuseDefinition(cx, proxy, id, result,
                                  std::string(": a ") + ListTypeOf(proxy)->class_name + " has only indices and length");
        }
        return RefuseDefinition(cx, proxy, id, result,
                                std::string(": ") + RecordTypeOf(proxy)->class_name() + " has no such field");
      }
      auto cannot_define_as = [&](const char* what) {
        return RefuseDefinition(cx, proxy, id, result,
                                std::string(" as ") + what +
                                    ": the properties of a record view stay writable, configurable data properties");
      };
      if (desc.isAccessorDescriptor()) return cannot_define_as("a getter or setter");
      if (desc.hasWritable() && !desc.writable()) return cannot_define_as("read-only");
      if (desc.hasConfigurable() && !desc.configurable()) return cannot_define_as("non-configurable");
      bool enumerable = Attributes(cx, id).contains(JS::PropertyAttribute::Enumerable);
      if (desc.hasEnumerable() && desc.enumerable() != enumerable) {
        return cannot_define_as(enumerable ? "non-enumerable" : "enumerable");
      }
      if (!desc.hasValue()) return result.succeed();
      return Write(cx, proxy, id, desc.value(), result);
    });
  }

  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    return Guard(cx, [&] {
      if (!JS_CheckForInterrupt(cx)) return false;
      void* target = Resolve(proxy);
      if (target == nullptr) return true;
      if (IsList(KindOf(proxy))) {
        size_t n = ListTypeOf(proxy)->size(target);
        // Whoever asked goes on to make a text and a slot of every key: that must fit too.
        if (n > SIZE_MAX / kBytesPerListKey || !FitsCallMemory(cx, n * kBytesPerListKey)) return false;
        if (!props.reserve(n + 1)) return false;
        JS::RootedId key(cx);
        for (size_t i = 0; i < n; ++i) {
          if (i <= size_t{INT32_MAX}) {
            props.infallibleAppend(JS::PropertyKey::Int(static_cast<int32_t>(i)));
          } else {
            if (!JS_IndexToId(cx, static_cast<uint32_t>(i), &key)) return false;
            props.infallibleAppend(key);
          }
        }
        JS::RootedString name(cx, JS_AtomizeString(cx, "length"));
        return name != nullptr && JS_StringToId(cx, name, &key) && props.append(key);
      }
      const std::vector<jsid>* keys = FieldKeys(cx, *RecordTypeOf(proxy));
      if (keys == nullptr) {
        JS_ReportOutOfMemory(cx);
        return false;
      }
      return props.append(keys->data(), keys->size());
    });
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    return Guard(cx, [&] {
      void* target = Resolve(proxy);
      if (target == nullptr) return result.succeed();
      if (!IsList(KindOf(proxy))) {
        return RecordTypeOf(proxy)->Find(cx, id) >= 0 ? result.failCantDelete() : result.succeed();
      }
      if (IsLength(cx, id)) return result.failCantDelete();
      size_t index = 0;
      const ListType& type = *ListTypeOf(proxy);
      if (!IndexOf(id, &index) || index >= type.size(target)) return result.succeed();
      if (!CallMayGoOn(cx)) return false;
      // Lists have no holes: the element becomes a zero-valued one.
      if (!DetachElement(cx, proxy, index, nullptr)) return false;
      ElementBuffer zero(type);
      type.assign(type.element(target, index), zero.get());
      return result.succeed();
    });
  }

  bool getPrototypeIfOrdinary(JSContext* cx, JS::HandleObject proxy, bool* is_ordinary,
                              JS::MutableHandleObject protop) const override {
    // Views are made with a static prototype, so the engine does not ask; answer sanely anyway.
    *is_ordinary = true;
    protop.set(js::GetStaticPrototype(proxy));
    return true;
  }

  bool preventExtensions(JSContext* cx, JS::HandleObject proxy, JS::ObjectOpResult& result) const override {
    // Records take no new names anyway; lists grow by design.
    return IsList(KindOf(proxy)) ? result.failCantPreventExtensions() : result.succeed();
  }

  bool isExtensible(JSContext* cx, JS::HandleObject proxy, bool* extensible) const override {
    *extensible = IsList(KindOf(proxy));
    return true;
  }

  bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    return Guard(cx, [&] {
      if (!JS_CheckForInterrupt(cx)) return false;
      JS::RootedValue v(cx);
      if (!Read(cx, proxy, id, &v, bp)) return false;
      if (*bp) return true;
      JS::RootedObject proto(cx, js::GetStaticPrototype(proxy));
      return proto == nullptr || JS_HasPropertyById(cx, proto, id, bp);
    });
  }

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    if (ThrowPendingRefusal(cx, proxy, id)) return false;
    return Guard(cx, [&] {
      if (!JS_CheckForInterrupt(cx)) return false;
      bool found = false;
      if (!Read(cx, proxy, id, vp, &found)) return false;
      if (found) return true;
      JS::RootedObject proto(cx, js::GetStaticPrototype(proxy));
      if (proto == nullptr) {
        vp.setUndefined();
        return true;
      }
      return JS_ForwardGetPropertyTo(cx, proto, id, receiver, vp);
    });
  }

  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
           JS::ObjectOpResult& result) const override {
    return Guard(cx, [&] {
      if (receiver.isObject() && &receiver.toObject() == proxy) return Write(cx, proxy, id, v, result);
      // A write meant for another object (one that inherits from the view, or another
      // receiver given to Reflect.set): the ordinary rules, which define the property on the
      // receiver and never touch this view's record.
      JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> own(cx);
      if (!getOwnPropertyDescriptor(cx, proxy, id, &own)) return false;
      return js::SetPropertyIgnoringNamedGetter(cx, proxy, id, v, receiver, own, result);
    });
  }

  // List views are arrays to Array.isArray, JSON.stringify and the array methods.
  bool isArray(JSContext* cx, JS::HandleObject proxy, JS::IsArrayAnswer* answer) const override {
    *answer = IsList(KindOf(proxy)) ? JS::IsArrayAnswer::Array : JS::IsArrayAnswer::NotArray;
    return true;
  }

  const char* className(JSContext* cx, JS::HandleObject proxy) const override {
    return IsList(KindOf(proxy)) ? ListTypeOf(proxy)->class_name : RecordTypeOf(proxy)->class_name();
  }

  bool canNurseryAllocate() const override { return true; }

  // A new view (no parent: a root).
  static JSObject* NewView(JSContext* cx, Kind kind, const void* type, JS::HandleObject parent, size_t step) {
    JS::RootedObject proto(cx, IsList(kind) ? JS::GetRealmArrayPrototype(cx) : JS::GetRealmObjectPrototype(cx));
    if (proto == nullptr) return nullptr;
    js::ProxyOptions options;
    options.setClass(&kViewClass);
    JSObject* view = js::NewProxyObject(cx, &kHandler, JS::UndefinedHandleValue, proto, options);
    if (view == nullptr) return nullptr;
    js::SetProxyReservedSlot(view, kSlotType, JS::PrivateValue(const_cast<void*>(type)));
    js::SetProxyReservedSlot(view, kSlotKind, JS::Int32Value(kind));
    if (parent) js::SetProxyReservedSlot(view, kSlotParent, JS::ObjectValue(*parent));
    js::SetProxyReservedSlot(view, kSlotStep, JS::NumberValue(static_cast<double>(step)));
    return view;
  }

 private:
  static const ViewHandler kHandler;
  friend class script::ViewScope;

  // The cached child view of `parent` at `step` (a field index or an element index), made
  // on first use; the same child gives the same object for the life of the parent.
  static bool ChildView(JSContext* cx, JS::HandleObject parent, size_t step, Kind kind, const void* type,
                        JS::MutableHandleValue out) {
    if (!IsList(KindOf(parent))) {
      // A record's reference fields are few: each has a slot of the parent's own.
      size_t slot = kSlotFirstReference + static_cast<size_t>(RecordTypeOf(parent)->ReferenceIndex(static_cast<int>(step)));
      const JS::Value& made = js::GetProxyReservedSlot(parent, slot);
      if (made.isObject()) {
        out.set(made);
        return true;
      }
      JSObject* view = NewView(cx, kind, type, parent, step);
      if (view == nullptr) return false;
      js::SetProxyReservedSlot(parent, slot, JS::ObjectValue(*view));
      out.setObject(*view);
      return true;
    }
    JS::RootedObject view(cx);
    if (!MadeElement(cx, parent, step, &view)) return false;
    if (view) {
      out.setObject(*view);
      return true;
    }
    view = NewView(cx, kind, type, parent, step);
    if (view == nullptr || !KeepElement(cx, parent, step, view)) return false;
    out.setObject(*view);
    return true;
  }

  // The view made for element `index` of a list (null when none), kept in one of the list
  // view's own slots for the first few elements, in a holder object beyond.
  static bool MadeElement(JSContext* cx, JS::HandleObject list_view, size_t index, JS::MutableHandleObject out) {
    out.set(nullptr);
    if (index < RecordType::kMaxReferences) {
      const JS::Value& v = js::GetProxyReservedSlot(list_view, kSlotFirstReference + index);
      if (v.isObject()) out.set(&v.toObject());
      return true;
    }
    const JS::Value& slot = js::GetProxyReservedSlot(list_view, kSlotChildren);
    if (!slot.isObject()) return true;
    JS::RootedObject children(cx, &slot.toObject());
    JS::RootedValue v(cx);
    if (!JS_GetElement(cx, children, static_cast<uint32_t>(index), &v)) return false;
    if (v.isObject() && IsView(&v.toObject())) out.set(&v.toObject());
    return true;
  }

  static bool KeepElement(JSContext* cx, JS::HandleObject list_view, size_t index, JS::HandleObject view) {
    if (index >= MadeOf(list_view)) {
      js::SetProxyReservedSlot(list_view, kSlotMade, JS::NumberValue(static_cast<double>(index + 1)));
    }
    if (index < RecordType::kMaxReferences) {
      js::SetProxyReservedSlot(list_view, kSlotFirstReference + index, JS::ObjectValue(*view));
      return true;
    }
    JS::RootedObject children(cx);
    const JS::Value& slot = js::GetProxyReservedSlot(list_view, kSlotChildren);
    if (slot.isObject()) {
      children = &slot.toObject();
    } else {
      // No prototype: looking up a missing element never reaches script code.
      children = JS_NewObjectWithGivenProto(cx, nullptr, nullptr);
      if (children == nullptr) return false;
      js::SetProxyReservedSlot(list_view, kSlotChildren, JS::ObjectValue(*children));
    }
    return JS_DefineElement(cx, children, static_cast<uint32_t>(index), view, JSPROP_ENUMERATE);
  }

  static bool ForgetElement(JSContext* cx, JS::HandleObject list_view, size_t index) {
    if (index < RecordType::kMaxReferences) {
      js::SetProxyReservedSlot(list_view, kSlotFirstReference + index, JS::UndefinedValue());
      return true;
    }
    const JS::Value& slot = js::GetProxyReservedSlot(list_view, kSlotChildren);
    if (!slot.isObject()) return true;
    JS::RootedObject children(cx, &slot.toObject());
    return JS_DeleteElement(cx, children, static_cast<uint32_t>(index));
  }

  static size_t MadeOf(JSObject* view) {
    const JS::Value& v = js::GetProxyReservedSlot(view, kSlotMade);
    return v.isNumber() ? static_cast<size_t>(v.toNumber()) : 0;
  }

  // The element at `index` of the list viewed by `list_view` leaves the list (it is about to
  // be overwritten or cut off): the view that holds it, if any, keeps a copy of its own.
  // `keep` is a view that stays as it is (assigning an element to its own index).
  static bool DetachElement(JSContext* cx, JS::HandleObject list_view, size_t index, JSObject* keep) {
    const ListType& type = *ListTypeOf(list_view);
    if (type.element_record == nullptr || index >= MadeOf(list_view)) return true;
    JS::RootedObject view(cx);
    if (!MadeElement(cx, list_view, index, &view)) return false;
    if (!view || view == keep) return true;
    void* element = Resolve(view);
    if (element != nullptr) {
      JSObject* holder = JS_NewObjectWithGivenProto(cx, &kCopyClass, nullptr);
      if (holder == nullptr) return false;
      void* copy = type.clone(element);  // may throw std::bad_alloc
      JS::SetReservedSlot(holder, kCopyType, JS::PrivateValue(const_cast<ListType*>(&type)));
      JS::SetReservedSlot(holder, kCopyRecord, JS::PrivateValue(copy));
      js::SetProxyReservedSlot(view, kSlotOwner, JS::ObjectValue(*holder));
      js::SetProxyPrivate(view, JS::PrivateValue(copy));
      js::SetProxyReservedSlot(view, kSlotKind, JS::Int32Value(kCopiedRecord));
    }
    return ForgetElement(cx, list_view, index);
  }

  // The elements from `from` to the end leave the list (it is about to be shortened).
  static bool DetachTail(JSContext* cx, JS::HandleObject list_view, size_t from, size_t size) {
    if (ListTypeOf(list_view)->element_record == nullptr) return true;
    size_t made = MadeOf(list_view);
    for (size_t i = from; i < std::min(size, made); ++i) {
      if (!DetachElement(cx, list_view, i, nullptr)) return false;
    }
    return true;
  }

  // Makes the list `n` long, charging the call for any storage it adds.
  static bool Resize(JSContext* cx, const ListType& type, void* list, size_t n) {
    size_t capacity = type.capacity(list);
    if (n > capacity) {
      // Grow geometrically when the call can afford it, as the list would by itself.
      size_t want = std::max(n, capacity * 2);
      size_t left = CallMemoryLeft();
      if ((want - capacity) > left / type.element_size) want = n;
      if (!ChargeCallMemory(cx, (want - capacity) * type.element_size)) return false;
      type.reserve(list, want);
    }
    type.resize(list, n);
    return true;
  }

  // Reads property `id`; *found tells whether it names a field, an element or `length`.
  static bool Read(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::MutableHandleValue vp,
                   bool* found) {
    *found = false;
    void* target = Resolve(proxy);
    if (target == nullptr) return true;
    if (IsList(KindOf(proxy))) {
      const ListType& type = *ListTypeOf(proxy);
      size_t n = type.size(target);
      size_t index = 0;
      if (IsLength(cx, id)) {
        *found = true;
        vp.setNumber(static_cast<double>(n));
        return true;
      }
      if (!IndexOf(id, &index) || index >= n) return true;
      *found = true;
      if (type.element_record == nullptr) return type.to_script(cx, type.element(target, index), vp);
      return ChildView(cx, proxy, index, kElementRecord, &type.element_record(), vp);
    }
    const RecordType& type = *RecordTypeOf(proxy);
    int index = type.Find(cx, id);
    if (index < 0) return true;
    *found = true;
    const Field& f = type.fields()[index];
    if (f.get != nullptr) return f.get(cx, target, vp);
    if (f.child(target) == nullptr) {
      vp.setNull();
      return true;
    }
    if (f.child_list != nullptr) return ChildView(cx, proxy, index, kFieldList, f.child_list, vp);
    return ChildView(cx, proxy, index, kFieldRecord, &f.child_record(), vp);
  }

  // Whether `id` names a property of the view's kind (a field; an index or `length`).
  static bool Defines(JSContext* cx, JSObject* proxy, JS::HandleId id) {
    if (!IsList(KindOf(proxy))) return RecordTypeOf(proxy)->Find(cx, id) >= 0;
    size_t index = 0;
    return IsLength(cx, id) || IndexOf(id, &index);
  }

  static JS::PropertyAttributes Attributes(JSContext* cx, JS::HandleId id) {
    JS::PropertyAttributes attrs{JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Writable};
    if (!IsLength(cx, id)) attrs += JS::PropertyAttribute::Enumerable;
    return attrs;
  }

  static bool Write(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
                    JS::ObjectOpResult& result) {
    if (IsList(KindOf(proxy))) return WriteList(cx, proxy, id, v, result);
    if (Resolve(proxy) == nullptr) return RefuseReadOnly(cx, proxy, id, result);
    const RecordType& type = *RecordTypeOf(proxy);
    int index = type.Find(cx, id);
    if (index < 0 || type.fields()[index].set == nullptr) return RefuseReadOnly(cx, proxy, id, result);
    return RefuseStore(cx, proxy, id, type.fields()[index].set(cx, RecordRef(proxy), v), result);
  }

  static bool WriteList(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
                        JS::ObjectOpResult& result) {
    const ListType& type = *ListTypeOf(proxy);
    if (IsLength(cx, id)) {
      double d = 0;
      if (Store s = Number(cx, v, &d); s != Store::kDone) return RefuseStore(cx, proxy, id, s, result);
      if (!(d >= 0) || d != std::floor(d) || d > 4294967295.0) {
        JS_ReportErrorNumberASCII(cx, js::GetErrorMessage, nullptr, JSMSG_BAD_ARRAY_LENGTH);
        return false;
      }
      if (!CallMayGoOn(cx)) return false;
      void* list = Resolve(proxy);  // after the conversion, which may have run script code
      if (list == nullptr) return RefuseReadOnly(cx, proxy, id, result);
      size_t n = static_cast<size_t>(d);
      size_t size = type.size(list);
      if (n < size && !DetachTail(cx, proxy, n, size)) return false;
      return Resize(cx, type, list, n) ? result.succeed() : false;
    }
    size_t index = 0;
    if (!IndexOf(id, &index)) return RefuseReadOnly(cx, proxy, id, result);
    // Convert first: it may run script code that changes the list.
    ElementBuffer element(type);
    Store s = type.element_record != nullptr ? ToRecord(cx, type.element_record(), v, element.get())
                                             : type.from_script(cx, v, element.get());
    if (s != Store::kDone) return RefuseStore(cx, proxy, id, s, result);
    if (!CallMayGoOn(cx)) return false;
    void* list = Resolve(proxy);
    if (list == nullptr) return RefuseReadOnly(cx, proxy, id, result);
    if (index >= type.size(list) && !Resize(cx, type, list, index + 1)) return false;
    if (!DetachElement(cx, proxy, index, v.isObject() ? &v.toObject() : nullptr)) return false;
    type.assign(type.element(list, index), element.get());
    return result.succeed();
  }

  // A record made from an object's fields, by name; missing (undefined) fields stay zero.
  static Store ToRecord(JSContext* cx, const RecordType& type, JS::HandleValue v, void* record) {
    if (!v.isObject()) return Store::kNotAnObject;
    JS::RootedObject obj(cx, &v.toObject());
    JS::RootedValue field(cx);
    for (const Field& f : type.fields()) {
      if (f.set == nullptr) continue;
      if (!JS_GetProperty(cx, obj, f.tag, &field)) return Threw(cx);
      if (field.isUndefined()) continue;
      Store s = f.set(cx, RecordRef(record), field);
      if (s != Store::kDone) return s;
    }
    return Store::kDone;
  }
};

const ViewHandler ViewHandler::kHandler;

}  // namespace

void* RecordRef::Get() const { return view_ ? Resolve(view_) : record_; }

RecordType::RecordType(const char* class_name, std::initializer_list<Field> fields) : class_name_(class_name) {
  names_.reserve(fields.size());  // fields_ point into names_
  for (const Field& f : fields) {
    std::string name = VisibleName(f.tag);
    if (name.empty()) continue;
    names_.push_back(std::move(name));
    Field visible = f;
    visible.tag = names_.back().c_str();
    fields_.push_back(visible);
  }
  int references = 0;
  for (const Field& f : fields_) references_.push_back(f.child != nullptr ? references++ : -1);
  if (static_cast<size_t>(references) > kMaxReferences) {
    throw std::invalid_argument(std::string(class_name) + ": more reference fields than a view has room for");
  }
}

std::string RecordType::VisibleName(const char* tag) {
  std::string name = tag == nullptr ? "" : tag;
  name = name.substr(0, name.find(','));
  return IsIdentifier(name) ? name : "";
}

int RecordType::Find(JSContext* cx, jsid id) const {
  if (!id.isString()) return -1;
  if (const std::vector<jsid>* keys = FieldKeys(cx, *this)) {
    for (size_t i = 0; i < keys->size(); ++i) {
      if ((*keys)[i] == id) return static_cast<int>(i);
    }
    return -1;
  }
  JSLinearString* s = JS_ASSERT_STRING_IS_LINEAR(id.toString());
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (JS_LinearStringEqualsAscii(s, fields_[i].tag)) return static_cast<int>(i);
  }
  return -1;
}

ViewScope::ViewScope(JSContext* cx) : cx_(cx), root_(cx) {}

ViewScope::~ViewScope() { Detach(); }

void ViewScope::Detach() {
  if (root_) js::SetProxyPrivate(root_, JS::UndefinedValue());
  root_ = nullptr;
}

bool ViewScope::RecordView(const RecordType& type, void* record, JS::MutableHandleValue out) {
  if (record == nullptr) {
    out.setNull();
    return true;
  }
  return Guard(cx_, [&] {
    JSObject* view = ViewHandler::NewView(cx_, kRootRecord, &type, nullptr, 0);
    if (view == nullptr) return false;
    Detach();
    root_ = view;
    js::SetProxyPrivate(view, JS::PrivateValue(record));
    out.setObject(*view);
    return true;
  });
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
  JS::RootedValue prim(cx);
  if (Store s = Primitive(cx, v, JSTYPE_STRING, &prim); s != Store::kDone) return s;
  if (prim.isSymbol()) return Store::kSymbolToString;
  JS::RootedString str(cx, JS::ToString(cx, prim));
  if (str == nullptr) return Threw(cx);
  // Measured before it is made flat: a rope of the engine's largest length is a gigabyte.
  if (JS_GetStringLength(str) > kMaxTextChars) return Store::kTextTooLong;
  if (!MayFlatten(cx, str)) return Store::kFailed;
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (linear == nullptr) return Store::kFailed;
  size_t length = JS::GetDeflatedUTF8StringLength(linear);
  if (length > CallMemoryLeft()) {
    StopOutOfMemory(cx);
    return Store::kFailed;
  }
  out->resize(length);
  JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out->data(), out->size()));
  return Store::kDone;
}

bool ToNumberBounded(JSContext* cx, JS::HandleValue v, double* out) {
  JS::RootedValue prim(cx);
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    if (!JS::ToPrimitive(cx, obj, JSTYPE_NUMBER, &prim)) return false;
  } else {
    prim = v;
  }
  if (prim.isString() && !MayFlatten(cx, prim.toString())) return false;
  return JS::ToNumber(cx, prim, out);
}

bool AssignText(JSContext* cx, std::string* field, std::string&& text) {
  size_t before = field->capacity();
  size_t after = text.capacity();
  if (after > before && !ChargeCallMemory(cx, after - before)) return false;
  if (after < before) ReleaseCallMemory(before - after);
  *field = std::move(text);
  return true;
}

bool FromText(JSContext* cx, const std::string& s, JS::MutableHandleValue out) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (str == nullptr) return false;
  out.setString(str);
  return true;
}

}  // namespace script
