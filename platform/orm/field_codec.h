// Value kinds of record members and their JSON form; used by field tables (fields.h).
//
// Each supported member type T has a ValueType (TypeOf<T>) and a codec (CodecOf<T>) that writes
// the member as JSON and reads it back with range checks. Numbers stay numbers; a float is
// written as the shortest decimal that reads back as that float (0.1f as 0.1, 1.0 as 1); a
// number that JSON cannot represent (NaN, infinities) is written as null. Time points are written as
// RFC 3339 texts in the process time zone ("2026-12-16T13:04:05+08:00"; fractions of a second
// only when present) and read from RFC 3339, or from "YYYY-MM-DD HH:MM:SS" in the process
// time zone.
#pragma once

#include <array>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace orm {

// JSON tree that keeps members in insertion (declaration) order.
using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

enum class Kind { kBool, kInt, kUint, kFloat, kText, kTime, kList, kRecord };

struct ValueType {
  Kind kind = Kind::kInt;
  int bits = 0;               // integers and floats: 8, 16, 32 or 64; lists: of the element
  bool optional = false;      // may be absent (std::optional, std::shared_ptr)
  Kind element = Kind::kInt;  // lists: the elements' kind
};

// Type-erased JSON access to one member inside a record.
struct Codec {
  void (*write)(const void* record, Json& out) = nullptr;
  // The error names what was wanted and what came ("want a signed 32-bit integer, got a string").
  base::Error (*read)(void* record, const Json& in) = nullptr;
  bool (*isZero)(const void* record) = nullptr;
};

class Fields;

namespace codec {

// A record's JSON object / a record from a JSON object (json.h has the typed forms).
void WriteRecord(const Fields& fields, const void* record, Json& out);
base::Error ReadRecord(const Fields& fields, void* record, const Json& in);

std::string TimeText(TimePoint t);
base::Error ParseTimeText(const std::string& text, TimePoint* out);
base::Error Want(const char* want, const Json& got);
// The shortest decimal form of a float, as the double that prints so.
double ShortestFloat(float v);

template <class T>
concept HasTable = requires { T::Fields(); };

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <class T>
const char* IntName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "a signed 8-bit integer";
      case 2: return "a signed 16-bit integer";
      case 4: return "a signed 32-bit integer";
      default: return "a signed 64-bit integer";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "an unsigned 8-bit integer";
      case 2: return "an unsigned 16-bit integer";
      case 4: return "an unsigned 32-bit integer";
      default: return "an unsigned 64-bit integer";
    }
  }
}

}  // namespace codec

template <class T>
struct CodecOf;

// std::optional and std::shared_ptr name their payload differently; one alias for both.
template <class T>
struct PayloadOf;
template <class T>
struct PayloadOf<std::optional<T>> { using type = T; };
template <class T>
struct PayloadOf<std::shared_ptr<T>> { using type = T; };

template <class T>
constexpr ValueType TypeOf() {
  using namespace codec;
  if constexpr (std::is_same_v<T, bool>) {
    return {Kind::kBool, 8};
  } else if constexpr (std::is_integral_v<T>) {
    return {std::is_signed_v<T> ? Kind::kInt : Kind::kUint, static_cast<int>(sizeof(T) * 8)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {Kind::kFloat, static_cast<int>(sizeof(T) * 8)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {Kind::kText};
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return {Kind::kTime};
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    ValueType t = TypeOf<typename PayloadOf<T>::type>();
    t.optional = true;
    return t;
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    static_assert(kIsNumber<typename T::value_type>, "lists hold numbers");
    ValueType e = TypeOf<typename T::value_type>();
    return {Kind::kList, e.bits, false, e.kind};
  } else {
    static_assert(HasTable<T>, "a member type with no JSON form and no column form");
    return {Kind::kRecord};
  }
}

template <class T>
  requires(std::is_same_v<T, bool>)
struct CodecOf<T> {
  static void Write(const T& v, Json& out) { out = v; }
  static base::Error Read(const Json& in, T* v) {
    if (!in.is_boolean()) return codec::Want("a flag", in);
    *v = in.get<bool>();
    return {};
  }
  static bool IsZero(const T& v) { return !v; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct CodecOf<T> {
  static void Write(const T& v, Json& out) { out = v; }
  static base::Error Read(const Json& in, T* v) {
    using L = std::numeric_limits<T>;
    if (in.is_number_unsigned()) {
      uint64_t x = in.get<uint64_t>();
      if (x <= static_cast<uint64_t>(L::max())) {
        *v = static_cast<T>(x);
        return {};
      }
    } else if (in.is_number_integer()) {
      int64_t x = in.get<int64_t>();
      if (x >= 0 ? static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max())
                 : std::is_signed_v<T> && x >= static_cast<int64_t>(L::min())) {
        *v = static_cast<T>(x);
        return {};
      }
    }
    return codec::Want(codec::IntName<T>(), in);
  }
  static bool IsZero(const T& v) { return v == 0; }
};

template <class T>
  requires(std::is_floating_point_v<T>)
struct CodecOf<T> {
  static void Write(const T& v, Json& out) {
    if (!std::isfinite(v)) {
      out = nullptr;
    } else if (v == std::trunc(v) && std::abs(v) < 9007199254740992.0) {
      out = static_cast<int64_t>(v);  // 1, not 1.0, as JSON writers commonly do
    } else if constexpr (std::is_same_v<T, float>) {
      out = codec::ShortestFloat(v);
    } else {
      out = static_cast<double>(v);
    }
  }
  static base::Error Read(const Json& in, T* v) {
    if (!in.is_number()) return codec::Want("a number", in);
    double d = in.get<double>();
    if (std::is_same_v<T, float> && std::isfinite(d) && std::abs(d) > std::numeric_limits<float>::max()) {
      return codec::Want("a 32-bit floating-point number", in);
    }
    *v = static_cast<T>(d);
    return {};
  }
  static bool IsZero(const T& v) { return v == 0; }
};

template <>
struct CodecOf<std::string> {
  static void Write(const std::string& v, Json& out) { out = v; }
  static base::Error Read(const Json& in, std::string* v) {
    if (!in.is_string()) return codec::Want("a string", in);
    *v = in.get<std::string>();
    return {};
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <>
struct CodecOf<TimePoint> {
  static void Write(const TimePoint& v, Json& out) { out = codec::TimeText(v); }
  static base::Error Read(const Json& in, TimePoint* v) {
    if (!in.is_string()) return codec::Want("a time text", in);
    return codec::ParseTimeText(in.get<std::string>(), v);
  }
  static bool IsZero(const TimePoint& v) { return v == TimePoint{}; }
};

template <class T>
  requires(codec::IsOptional<T>::value || codec::IsShared<T>::value)
struct CodecOf<T> {
  using P = typename PayloadOf<T>::type;
  static void Write(const T& v, Json& out) {
    if (!v) {
      out = nullptr;
    } else {
      CodecOf<P>::Write(*v, out);
    }
  }
  static base::Error Read(const Json& in, T* v) {
    if (in.is_null()) {
      *v = T{};
      return {};
    }
    P payload{};
    if (base::Error err = CodecOf<P>::Read(in, &payload)) return err;
    if constexpr (codec::IsShared<T>::value) {
      *v = std::make_shared<P>(std::move(payload));
    } else {
      *v = std::move(payload);
    }
    return {};
  }
  static bool IsZero(const T& v) { return !v; }
};

template <class T>
  requires(codec::IsVector<T>::value || codec::IsArray<T>::value)
struct CodecOf<T> {
  using E = typename T::value_type;
  static void Write(const T& v, Json& out) {
    out = Json::array();
    for (const E& e : v) {
      Json item;
      CodecOf<E>::Write(e, item);
      out.push_back(std::move(item));
    }
  }
  static base::Error Read(const Json& in, T* v) {
    if (!in.is_array()) return codec::Want("an array", in);
    T out{};
    if constexpr (codec::IsArray<T>::value) {
      if (in.size() != out.size()) {
        return base::Error::New("want an array of " + std::to_string(out.size()) + " numbers, got " +
                                std::to_string(in.size()));
      }
    } else {
      out.resize(in.size());
    }
    for (size_t i = 0; i < in.size(); ++i) {
      if (base::Error err = CodecOf<E>::Read(in[i], &out[i])) {
        return base::Error::Wrap("[" + std::to_string(i) + "]: " + err.Message(), err);
      }
    }
    *v = std::move(out);
    return {};
  }
  static bool IsZero(const T& v) {
    if constexpr (codec::IsArray<T>::value) {
      return false;
    } else {
      return v.empty();
    }
  }
};

template <class T>
  requires(codec::HasTable<T>)
struct CodecOf<T> {
  static void Write(const T& v, Json& out) { codec::WriteRecord(T::Fields(), &v, out); }
  static base::Error Read(const Json& in, T* v) {
    if (!in.is_object()) return codec::Want("an object", in);
    T out{};
    if (base::Error err = codec::ReadRecord(T::Fields(), &out, in)) return err;
    *v = std::move(out);
    return {};
  }
  // A record is never empty, so omitempty keeps it.
  static bool IsZero(const T&) { return false; }
};

}  // namespace orm
