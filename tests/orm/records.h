// Small records covering every value kind, inclusion as a base and as a member, a nested
// record, a reference and repeated names: the mapper's and migrator's test fixtures.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/kwil/model.h"
#include "platform/orm/fields.h"

namespace ormtest {

struct Glow {
  uint32_t Color = 0;
  float Alpha = 0;
  bool Inner = false;
  std::array<float, 4> Matrix{};
  static const orm::FieldsOf<Glow>& Fields();
};

struct Block : kwil::Model {
  int32_t MonID = 0;
  std::vector<uint32_t> Effect;
  std::string TableName() const override { return "t_block"; }
  static const orm::FieldsOf<Block>& Fields();
};

struct Note {
  std::string Title;
  static const orm::FieldsOf<Note>& Fields();
};

// Model directly and again inside Pet, as a boss carries it.
struct Carrier : kwil::Model {
  Block Pet;
  int32_t MapID = 0;
  std::string Remark;
  std::string TableName() const override { return "t_carrier"; }
  static const orm::FieldsOf<Carrier>& Fields();
};

// A key of two columns, as config_map has.
struct Keyed : kwil::Model {
  int32_t MapID = 0;
  std::string Name;
  std::string TableName() const override { return "t_keyed"; }
  static const orm::FieldsOf<Keyed>& Fields();
};

// One field of every kind the tables use.
struct Everything : kwil::Model {
  uint8_t Small = 0;
  int32_t Signed32 = 0;
  uint32_t Unsigned32 = 0;
  uint32_t AsInt = 0;
  int64_t Platform = 0;
  int64_t PlatformAsInt = 0;
  double Scale = 0;
  std::string Name;
  std::string Free;
  std::optional<std::string> Maybe;
  std::optional<int32_t> MaybeNumber;
  orm::TimePoint When{};
  std::optional<orm::TimePoint> Expire;
  std::vector<int32_t> Ints;
  std::vector<int64_t> Longs;
  std::vector<uint32_t> Cloths;
  Glow Color;
  std::shared_ptr<Note> Attached;
  uint32_t MapID = 0;
  uint32_t SKill = 0;
  std::string TableName() const override { return "t_everything"; }
  static const orm::FieldsOf<Everything>& Fields();
};

}  // namespace ormtest
