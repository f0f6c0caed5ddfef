/*
 * Gives the fixture records their field lists, from which the schema code derives columns,
 * defaults, indexes and comments. A list is a function-local static, built at the first Fields()
 * call and handed out by reference from then on. Order matters: columns come out in list order,
 * with the fields of a base or included record standing where its line stands. Column names come
 * from the member name or a column: setting, not from the second argument, so SKill with "skill"
 * becomes s_kill.
 */
#include "tests/orm/records.h"

namespace ormtest {

const orm::FieldsOf<Glow>& Glow::Fields() {
  using R = Glow;
  static const orm::FieldsOf<R> kFields{
      ORM_FIELD(Color, "color,omitempty", ""),
      ORM_FIELD(Alpha, "alpha,omitempty", ""),
      ORM_FIELD(Inner, "inner,omitempty", ""),
      ORM_FIELD(Matrix, "matrix", ""),
  };
  return kFields;
}

const orm::FieldsOf<Block>& Block::Fields() {
  using R = Block;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(MonID, "mon_id", "not null;comment:'精灵ID'"),
      ORM_FIELD(Effect, "effect", "type:jsonb;not null;default:'[]';comment:'特性'"),
  };
  return kFields;
}

const orm::FieldsOf<Note>& Note::Fields() {
  using R = Note;
  static const orm::FieldsOf<R> kFields{ORM_FIELD(Title, "title", "")};
  return kFields;
}

const orm::FieldsOf<Carrier>& Carrier::Fields() {
  using R = Carrier;
  // Block has kwil::Model as its own base, so Model's fields arrive twice, directly and through
  // Pet. The schema keeps one column per name.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_INCLUDE(Pet),
      ORM_FIELD(MapID, "map_id", "not null;index;comment:'所属地图ID'"),
      ORM_FIELD(Remark, "remark", "comment:'备注'"),
  };
  return kFields;
}

const orm::FieldsOf<Keyed>& Keyed::Fields() {
  using R = Keyed;
  // The primaryKey setting adds map_id to the base's id in the key; it does not replace it.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(MapID, "map_id", "primaryKey;not null;comment:'地图ID'"),
      ORM_FIELD(Name, "name", "size:8;uniqueIndex"),
  };
  return kFields;
}

const orm::FieldsOf<Everything>& Everything::Fields() {
  using R = Everything;
  // The schema test spells out the SQL for this list, so a change here needs one there. The "-"
  // setting keeps Attached out of the table.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(Small, "small", "not null;default:0;comment:'小'"),
      ORM_FIELD(Signed32, "signed32", "not null;default:0x10"),
      ORM_FIELD(Unsigned32, "unsigned32", "uniqueIndex"),
      ORM_FIELD(AsInt, "as_int", "type:int;default:0"),
      ORM_FIELD(Platform, "platform", "default:-7"),
      ORM_FIELD(PlatformAsInt, "platform_as_int", "type:int;not null;default:1"),
      ORM_FIELD(Scale, "scale", "type:decimal(6,2);default:1.00;comment:'缩放倍数'"),
      ORM_FIELD(Name, "name", "size:100;default:'';comment:'it''s'"),
      ORM_FIELD(Free, "free", "type:string;default:\"quoted\";comment:'掉落物IDs"),
      ORM_FIELD(Maybe, "maybe", "column:maybe_text;size:255"),
      ORM_FIELD(MaybeNumber, "maybeNumber", "column:maybeNumber"),
      ORM_FIELD(When, "when", "not null;comment:bare comment"),
      ORM_FIELD(Expire, "expire", "default:0;comment:'到期时间'"),
      ORM_FIELD(Ints, "ints", "type:int[]"),
      ORM_FIELD(Longs, "longs", "type:jsonb"),
      ORM_FIELD(Cloths, "cloths", "type:varchar(255);default:''"),
      ORM_FIELD(Color, "color", "type:jsonb;not null"),
      ORM_FIELD(Attached, "attached,omitempty", "-"),
      ORM_FIELD(MapID, "map_id", "index:idx_pair,priority:2"),
      ORM_FIELD(SKill, "skill", "index:idx_pair,priority:1;index,priority:1"),
  };
  return kFields;
}

}  // namespace ormtest
