// Field tables: each record declares its fields once, in declaration order, one line per field.
//
// A line names the member, its JSON tag and its column settings (settings.h); the value kind
// and width come from the member's C++ type. Included records stand in place: a base record
// (ORM_BASE) or a member holding a record (ORM_INCLUDE) contributes its own table there,
// recursively. From one table come the record's columns (schema.h) and its JSON form both
// ways (json.h).
//
//   struct PetBaseConfig : kwil::Model {
//     int32_t MonID = 0;
//     ...
//     static const orm::FieldsOf<PetBaseConfig>& Fields();
//   };
//
//   const orm::FieldsOf<PetBaseConfig>& PetBaseConfig::Fields() {
//     using R = PetBaseConfig;
//     static const orm::FieldsOf<R> kFields{
//         ORM_BASE(kwil::Model),
//         ORM_FIELD(MonID, "mon_id", "not null;comment:'BOSS对应的精灵ID'"),
//         ...
//     };
//     return kFields;
//   }
//
// A record's table has the type FieldsOf<Record>, so a record that inherits its base's table
// without declaring its own is not a Record (below) and cannot be registered.
//
// The JSON tag is the JSON name, optionally followed by ",omitempty" (the member is left out
// of the JSON object while it holds its zero value or is absent); "-" hides the field from
// JSON. Member types: bool; 8- to 64-bit integers; float, double; std::string; time points
// (std::chrono::system_clock::time_point); std::optional of those; std::vector and std::array
// of numbers; a record with a table (by value, or std::shared_ptr as an optional reference).
// Any other member type does not compile.
//
// Tables are immutable after construction; safe to read from any thread.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/orm/field_codec.h"

namespace orm {

struct Field;

// A field table, untyped (see FieldsOf).
class Fields {
 public:
  Fields(std::initializer_list<Field> fields);
  const std::vector<Field>& list() const { return list_; }

 private:
  std::vector<Field> list_;
};

// The field table of record R.
template <class R>
class FieldsOf : public Fields {
 public:
  FieldsOf(std::initializer_list<Field> fields) : Fields(fields) {}
};

// A record: a type that declares its own field table.
template <class R>
concept Record = requires {
  { R::Fields() } -> std::same_as<const FieldsOf<R>&>;
};

// One line of a table.
struct Field {
  std::string_view name;      // the member's name as declared ("MonID"); the type's for a base
  std::string_view json;      // JSON tag
  std::string_view settings;  // column settings
  ValueType type;
  Codec codec;  // plain fields: the member's JSON form inside a record
  // Plain fields holding a record (kind kRecord): that record's table, which gives the members
  // of the field's JSON object.
  const Fields& (*nested)() = nullptr;

  // Included records: their table, and how to reach them inside a record.
  const Fields& (*included)() = nullptr;
  const void* (*reach)(const void* record) = nullptr;
  void* (*reachMut)(void* record) = nullptr;

  bool IsInclude() const { return included != nullptr; }
};

// Builders of table lines for record R; the macros below read better.
template <class R>
struct Table {
  template <auto M>
  static Field Col(std::string_view name, std::string_view json, std::string_view settings) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
    Field f;
    f.name = name;
    f.json = json;
    f.settings = settings;
    f.type = TypeOf<T>();
    f.codec.write = [](const void* rec, Json& out) { CodecOf<T>::Write(static_cast<const R*>(rec)->*M, out); };
    f.codec.read = [](void* rec, const Json& in) { return CodecOf<T>::Read(in, &(static_cast<R*>(rec)->*M)); };
    f.codec.isZero = [](const void* rec) { return CodecOf<T>::IsZero(static_cast<const R*>(rec)->*M); };
    if constexpr (codec::HasTable<T>) {
      f.nested = []() -> const Fields& { return T::Fields(); };
    } else if constexpr (codec::IsOptional<T>::value || codec::IsShared<T>::value) {
      using P = typename PayloadOf<T>::type;
      if constexpr (codec::HasTable<P>) f.nested = []() -> const Fields& { return P::Fields(); };
    }
    return f;
  }

  template <class B>
  static Field Base(std::string_view name) {
    static_assert(std::is_base_of_v<B, R>, "ORM_BASE names a base class of the record");
    static_assert(Record<B>, "an included record needs a field table of its own");
    Field f;
    f.name = name;
    f.included = []() -> const Fields& { return B::Fields(); };
    f.reach = [](const void* rec) -> const void* { return static_cast<const B*>(static_cast<const R*>(rec)); };
    f.reachMut = [](void* rec) -> void* { return static_cast<B*>(static_cast<R*>(rec)); };
    return f;
  }

  template <auto M>
  static Field Include(std::string_view name) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
    static_assert(Record<T>, "an included record needs a field table of its own");
    Field f;
    f.name = name;
    f.included = []() -> const Fields& { return T::Fields(); };
    f.reach = [](const void* rec) -> const void* { return &(static_cast<const R*>(rec)->*M); };
    f.reachMut = [](void* rec) -> void* { return &(static_cast<R*>(rec)->*M); };
    return f;
  }
};

// A plain field: ORM_FIELD(Member, "json_tag", "column settings"). Requires `using R = Record;`.
#define ORM_FIELD(member, json, settings) \
  ::orm::Table<R>::template Col<&R::member>(#member, json, settings)
// A base record included in place: ORM_BASE(kwil::Model).
#define ORM_BASE(type) ::orm::Table<R>::template Base<type>(#type)
// A member holding a record, included in place: ORM_INCLUDE(Pet).
#define ORM_INCLUDE(member) ::orm::Table<R>::template Include<&R::member>(#member)

// One plain field reached from a record through its included records.
struct Leaf {
  const Field* field = nullptr;
  int depth = 0;                     // 0: the record's own field; +1 per inclusion
  std::vector<const Field*> via;     // the include lines leading to it, outermost first

  const void* Reach(const void* record) const;
  void* Reach(void* record) const;
};

// Every plain field of `fields`, included records expanded in place, in declaration order.
std::vector<Leaf> Flatten(const Fields& fields);

// One member of a record's JSON form (json.h): its name and the field that holds it.
struct JSONMember {
  std::string name;
  bool omitEmpty = false;
  Leaf leaf;
};

// The members of the JSON form of `fields`, in the order they are written: one per JSON name,
// from the least deeply included field that gives it (on a tie, the first); fields tagged "-"
// are left out. Resolved once per table and kept for the life of the process.
const std::vector<JSONMember>& JSONMembers(const Fields& fields);

}  // namespace orm
