// Map tables: maps (config_map), the models standing on them (config_map_model), their nodes
// and pits (config_map_node, config_map_pit), which share the trigger block Event, and mineral
// collection points (config_talk). Also the named model types, directions and node kinds.
//
// Plain records, one per table; each field table (map.cpp) lists the columns in order. Table
// and group names are constants, asked of a fresh record. Not thread-safe; plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/kwil/model.h"
#include "modules/config/model/base_config.h"

namespace model {

// Model types (MapModel::ModelType).
inline constexpr int32_t MapModelTypePet = 0;
inline constexpr int32_t MapModelTypeNPC = 1;

// Facing directions (MapModel::Direction), clockwise from the right.
inline constexpr int32_t MapModelDirectionRight = 0;
inline constexpr int32_t MapModelDirectionRightDown = 1;
inline constexpr int32_t MapModelDirectionDown = 2;  // the column default
inline constexpr int32_t MapModelDirectionLeftDown = 3;
inline constexpr int32_t MapModelDirectionLeft = 4;
inline constexpr int32_t MapModelDirectionLeftUp = 5;
inline constexpr int32_t MapModelDirectionUp = 6;
inline constexpr int32_t MapModelDirectionRightUp = 7;

// Kinds of map node; no column holds one.
inline constexpr int32_t MapNodeTypeBoss = 1;
inline constexpr int32_t MapNodeTypeNPC = 2;
inline constexpr int32_t MapNodeTypeScene = 3;
inline constexpr int32_t MapNodeTypePortal = 4;

// A map. Its key is (id, map_id); it has BaseConfig's remark but no is_enable.
struct MapConfig : kwil::Model {
  uint32_t MapID = 0;
  std::vector<uint32_t> WeatherType;  // 0 sunny, 1 rain, 2 snow
  int64_t IsTimeSpace = 0;
  std::vector<uint32_t> DropItemIds;
  std::string Remark;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_map"; }

  static const orm::FieldsOf<MapConfig>& Fields();
};

// A pet or NPC standing on a map.
struct MapModel : kwil::Model {
  int32_t MapID = 0;      // indexed
  uint32_t ModelID = 0;   // an NPC ID or a pet ID
  int32_t ModelType = 0;  // MapModelType*
  std::string ModelName;
  std::string HeadTalk;  // speech bubble over its head
  std::string Pos;
  int32_t HP = 0;
  double Scale = 0;              // decimal(6,2)
  int32_t Direction = 0;         // MapModelDirection*
  uint32_t TriggerPlotID = 0;    // story triggered; 0: none
  std::vector<uint32_t> Cloths;  // clothing IDs, held in a varchar(255) column
  int32_t Shinyid = 0;           // glows (JSON shiny)

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_map_model"; }

  static const orm::FieldsOf<MapModel>& Fields();
};

// Trigger conditions of nodes and pits; included right after BaseConfig. No table of its own.
struct Event {
  std::vector<int32_t> Sprites;  // pets carried
  std::string StartTime;         // start of the trigger period, as text
  std::string EndTime;
  std::vector<int32_t> Weather;
  std::vector<int32_t> Week;
  std::vector<int32_t> FirstSprites;  // pets sent out first
  std::vector<int32_t> MustTask;
  std::vector<int32_t> MustItem;

  static const orm::FieldsOf<Event>& Fields();
};

// A node of a map, where bosses are met.
struct MapNode : BaseConfig, Event {
  int32_t MapID = 0;  // indexed
  uint32_t NodeID = 0;
  std::string NodeName;
  int64_t WinBonusID = 0;
  int64_t FailBonusID = 0;
  uint32_t IsBroadcast = 0;  // broadcast model ID; 0: no broadcast
  uint32_t IsGroupBoss = 0;  // 0 no, 1 yes
  uint32_t TriggerPlotID = 0;
  std::vector<uint32_t> BossIds;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_map_node"; }

  static const orm::FieldsOf<MapNode>& Fields();
};

// A pit of a map, where wild pets appear.
struct MapPit : BaseConfig, Event {
  int32_t MapID = 0;                // indexed
  std::vector<uint32_t> RefreshID;  // pets that appear
  std::vector<int64_t> Pos;
  int64_t MinLevel = 0;
  int64_t MaxLevel = 0;
  std::vector<uint32_t> DropItemIds;
  int64_t IsCapture = 0;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_map_pit"; }

  static const orm::FieldsOf<MapPit>& Fields();
};

// A mineral collection point. Its index names carry the prefix
// idx_mineral_collection_config_ instead of the table's name.
struct MineralCollectionConfig : BaseConfig {
  uint32_t MapID = 0;
  uint32_t Limit = 0;
  uint32_t Type = 0;
  uint32_t DailyCollectCount = 0;
  std::vector<uint32_t> ItemIDS;  // item-system IDs

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_talk"; }

  static const orm::FieldsOf<MineralCollectionConfig>& Fields();
};

}  // namespace model
