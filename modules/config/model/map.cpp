/*
 * Describes the map records to the ORM: each Fields() ties members to column names and to tags
 * giving type, default, index and comment. A table is built on the first call, with concurrent
 * first callers waiting for it, and later calls return the same object. Shared columns come in
 * through ORM_BASE, ahead of the record's own; nodes and pits take both BaseConfig and Event that
 * way. The int[] and jsonb tags are PostgreSQL types.
 */
#include "modules/config/model/map.h"

namespace model {

// map_id joins id in the primary key; the comment of drop_item_ids has no closing quote.
const orm::FieldsOf<MapConfig>& MapConfig::Fields() {
  using R = MapConfig;
  // The base is kwil::Model and not BaseConfig, so remark has to be listed here. A type:int column
  // has 32 bits, so is_time_space holds at most 2147483647 although IsTimeSpace is 64 bits wide.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(MapID, "map_id", "primaryKey;not null;comment:'地图唯一ID（主键）'"),
      ORM_FIELD(WeatherType, "weather_type", "type:int[];comment:'天气类型（ 0 晴天,1-雨天，2-雪天）'"),
      ORM_FIELD(IsTimeSpace, "is_time_space", "type:int;default:0;comment:'是否超时空'"),
      ORM_FIELD(DropItemIds, "drop_item_ids", "type:int[];comment:'掉落物IDs"),
      ORM_FIELD(Remark, "remark", "size:255;default:'';comment:'性别配置备注（如：默认性别规则）'"),
  };
  return kFields;
}

const orm::FieldsOf<MapModel>& MapModel::Fields() {
  using R = MapModel;
  // Some column defaults differ from the record's initial values: direction is 2 and scale 1.00 in
  // the column, both 0 in a fresh MapModel. decimal(6,2) leaves four digits before the point and
  // two after, so 1.234 is stored as 1.23 and 9999.99 is the largest scale. The whole cloths list,
  // once written as text, has to fit 255 characters.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(MapID, "map_id", "not null;index;comment:'所属地图ID'"),
      ORM_FIELD(ModelID, "model_id", "not null;default:0;comment:'模型ID(NPCID或精灵ID)'"),
      ORM_FIELD(ModelType, "model_type", "default:0;comment:'模型类型(0:精灵,1:NPC)'"),
      ORM_FIELD(ModelName, "model_name", "size:100;default:'';comment:'模型名称'"),
      ORM_FIELD(HeadTalk, "head_talk", "size:255;default:'';comment:'头顶对话框内容'"),
      ORM_FIELD(Pos, "pos", "size:255;default:'';comment:'位置'"),
      ORM_FIELD(HP, "hp", "default:0;comment:'血量'"),
      ORM_FIELD(Scale, "scale", "type:decimal(6,2);default:1.00;comment:'缩放倍数'"),
      ORM_FIELD(Direction, "direction", "default:2;comment:'方向(0-7)'"),
      ORM_FIELD(TriggerPlotID, "trigger_plot_id", "default:0;comment:'触发剧情ID（0表示无剧情）'"),
      ORM_FIELD(Cloths, "cloths", "type:varchar(255);default:'';comment:'服装'"),
      ORM_FIELD(Shinyid, "shiny", "default:0;comment:'是否发光'"),
  };
  return kFields;
}

const orm::FieldsOf<Event>& Event::Fields() {
  using R = Event;
  // No ORM_BASE here, as Event is a block inside other tables. A column added or renamed here
  // changes both config_map_node and config_map_pit, and its name must not clash with the columns
  // of either.
  static const orm::FieldsOf<R> kFields{
      ORM_FIELD(Sprites, "sprites", "type:int[];comment:'携带精灵数组'"),
      ORM_FIELD(StartTime, "start_time", "size:100;default:'';comment:'触发开始时间'"),
      ORM_FIELD(EndTime, "end_time", "size:100;default:'';comment:'触发结束时间'"),
      ORM_FIELD(Weather, "weather", "type:int[];comment:'触发天气'"),
      ORM_FIELD(Week, "week", "type:int[];comment:'触发的星期'"),
      ORM_FIELD(FirstSprites, "first_sprites", "type:int[];comment:'首发精灵判断'"),
      ORM_FIELD(MustTask, "must_task", "type:int[];comment:'必须任务'"),
      ORM_FIELD(MustItem, "must_item", "type:int[];comment:'必须道具'"),
  };
  return kFields;
}

// is_broadcast and is_group_boss are integer columns (type:int on an unsigned 32-bit field).
const orm::FieldsOf<MapNode>& MapNode::Fields() {
  using R = MapNode;
  // The bases stand in the order MapNode inherits them. boss_ids is jsonb while the lists that
  // come from Event are int[], so SQL that searches them needs different operators.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_BASE(Event),
      ORM_FIELD(MapID, "map_id", "not null;index;comment:'所属地图ID'"),
      ORM_FIELD(NodeID, "node_id", "not null;default:0;comment:'节点ID'"),
      ORM_FIELD(NodeName, "node_name", "size:100;default:'';comment:'节点名称'"),
      ORM_FIELD(WinBonusID, "win_bonus_id", "type:int;default:0;comment:'胜利奖励ID'"),
      ORM_FIELD(FailBonusID, "fail_bonus_id", "type:int;default:0;comment:'失败奖励ID'"),
      ORM_FIELD(IsBroadcast, "is_broadcast", "type:int;default:0;comment:'广播模型ID(0表示不广播)'"),
      ORM_FIELD(IsGroupBoss, "is_group_boss", "type:int;default:0;comment:'是否为组队Boss(0否1是)'"),
      ORM_FIELD(TriggerPlotID, "trigger_plot_id", "default:0;comment:'触发剧情ID（0表示无剧情）'"),
      ORM_FIELD(BossIds, "boss_ids", "type:jsonb;comment:'塔层BOSS ID列表'"),
  };
  return kFields;
}

const orm::FieldsOf<MapPit>& MapPit::Fields() {
  using R = MapPit;
  // `pos` is an integer array here but a text of up to 255 characters in MapModel. Both levels
  // default to 1 in the column and to 0 in a fresh MapPit, and no tag ties min_level to max_level,
  // so whoever writes a pit keeps them in order.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_BASE(Event),
      ORM_FIELD(MapID, "map_id", "not null;index;comment:'所属地图ID'"),
      ORM_FIELD(RefreshID, "refresh_id", "type:int[];comment:'精灵ID列表'"),
      ORM_FIELD(Pos, "pos", "type:int[];comment:'坑位位置'"),
      ORM_FIELD(MinLevel, "min_level", "type:int;not null;default:1;comment:'最小等级'"),
      ORM_FIELD(MaxLevel, "max_level", "type:int;not null;default:1;comment:'最大等级'"),
      ORM_FIELD(DropItemIds, "drop_item_ids", "type:int[];comment:'掉落物IDs"),
      ORM_FIELD(IsCapture, "is_capture", "type:int;default:0;comment:'是否可捕捉'"),
  };
  return kFields;
}

// Columns named explicitly, comments stored bare.
const orm::FieldsOf<MineralCollectionConfig>& MineralCollectionConfig::Fields() {
  using R = MineralCollectionConfig;
  // Each column name stands twice, as the macro's argument and in the column: tag, so a rename
  // must change both. `limit` is a reserved word in PostgreSQL and needs double quotes in
  // handwritten SQL. The index on item_ids has a name ending in the singular item_id.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(MapID, "map_id", "column:map_id;not null;index:idx_mineral_collection_config_map_id;comment:矿产所在地图ID"),
      ORM_FIELD(Limit, "limit", "column:limit;default:0;comment:限制数量"),
      ORM_FIELD(Type, "type", "column:type;not null;index:idx_mineral_collection_config_type;comment:类型"),
      ORM_FIELD(DailyCollectCount, "daily_collect_count", "column:daily_collect_count;not null;comment:可采集次数"),
      ORM_FIELD(ItemIDS, "item_ids", "column:item_ids;type:jsonb;index:idx_mineral_collection_config_item_id;comment:物品编号（对应道具系统ID）"),
  };
  return kFields;
}

}  // namespace model
