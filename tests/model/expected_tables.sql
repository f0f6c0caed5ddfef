-- The 27 configuration tables, and the two tables of config-data's releases at the end, as they
-- must reach the database, written out by hand. Each
-- block opens with a line "-- table NAME" and holds that table's CREATE TABLE statement (one
-- column per line), its indexes (in any order) and its column comments (in column order).
-- Time defaults name midnight of 2026-12-16 in Asia/Shanghai, the day the statements are
-- built on in the test.

-- table config_boss_melee
CREATE TABLE "config_boss_melee" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "mon_id" integer NOT NULL,
  "nature" integer NOT NULL DEFAULT 0,
  "effect" jsonb NOT NULL DEFAULT '[]',
  "lv" integer NOT NULL,
  "color" text,
  "skin" integer NOT NULL DEFAULT 0,
  "hp" integer,
  "prop" jsonb NOT NULL DEFAULT '[]',
  "s_kill" jsonb NOT NULL DEFAULT '[]',
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_boss_melee_deleted_at" ON "config_boss_melee" ("deleted_at");
COMMENT ON COLUMN "config_boss_melee"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_boss_melee"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_boss_melee"."mon_id" IS '''BOSS对应的精灵ID''';
COMMENT ON COLUMN "config_boss_melee"."nature" IS '''BOSS属性-性格''';
COMMENT ON COLUMN "config_boss_melee"."effect" IS '''BOSS特性''';
COMMENT ON COLUMN "config_boss_melee"."lv" IS '''BOSS等级（LvHpMatchUser非0时此配置无效）''';
COMMENT ON COLUMN "config_boss_melee"."color" IS '''BOSS颜色''';
COMMENT ON COLUMN "config_boss_melee"."skin" IS '''BOSS皮肤ID''';
COMMENT ON COLUMN "config_boss_melee"."hp" IS '''BOSS血量值（LvHpMatchUser非0时此配置无效）''';
COMMENT ON COLUMN "config_boss_melee"."prop" IS '''BOSS属性''';
COMMENT ON COLUMN "config_boss_melee"."s_kill" IS '''BOSS技能''';

-- table config_boss_effect
CREATE TABLE "config_boss_effect" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "eid" bigint NOT NULL,
  "args" jsonb,
  "desc" varchar(255) DEFAULT '',
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_boss_effect_deleted_at" ON "config_boss_effect" ("deleted_at");
CREATE INDEX IF NOT EXISTS "idx_eid" ON "config_boss_effect" ("eid");
COMMENT ON COLUMN "config_boss_effect"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_boss_effect"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_boss_effect"."eid" IS '''精灵特效Eid（XML中的Eid）''';
COMMENT ON COLUMN "config_boss_effect"."args" IS '''精灵特效参数（XML中的Args）''';
COMMENT ON COLUMN "config_boss_effect"."desc" IS '''精灵特效描述（XML中的Desc）''';

-- table config_boss
CREATE TABLE "config_boss" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "mon_id" integer NOT NULL,
  "nature" integer NOT NULL DEFAULT 0,
  "effect" jsonb NOT NULL DEFAULT '[]',
  "lv" integer NOT NULL,
  "color" text,
  "skin" integer NOT NULL DEFAULT 0,
  "hp" integer,
  "prop" jsonb NOT NULL DEFAULT '[]',
  "s_kill" jsonb NOT NULL DEFAULT '[]',
  "map_id" integer NOT NULL,
  "ordernum" integer NOT NULL DEFAULT 0,
  "parentId" integer NOT NULL DEFAULT 0,
  "remark" text,
  "is_capture" bigint DEFAULT 0,
  "script" varchar(1024) DEFAULT '',
  "rule" jsonb,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_boss_deleted_at" ON "config_boss" ("deleted_at", "deleted_at");
CREATE INDEX IF NOT EXISTS "idx_config_boss_map_id" ON "config_boss" ("map_id");
COMMENT ON COLUMN "config_boss"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_boss"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_boss"."mon_id" IS '''BOSS对应的精灵ID''';
COMMENT ON COLUMN "config_boss"."nature" IS '''BOSS属性-性格''';
COMMENT ON COLUMN "config_boss"."effect" IS '''BOSS特性''';
COMMENT ON COLUMN "config_boss"."lv" IS '''BOSS等级（LvHpMatchUser非0时此配置无效）''';
COMMENT ON COLUMN "config_boss"."color" IS '''BOSS颜色''';
COMMENT ON COLUMN "config_boss"."skin" IS '''BOSS皮肤ID''';
COMMENT ON COLUMN "config_boss"."hp" IS '''BOSS血量值（LvHpMatchUser非0时此配置无效）''';
COMMENT ON COLUMN "config_boss"."prop" IS '''BOSS属性''';
COMMENT ON COLUMN "config_boss"."s_kill" IS '''BOSS技能''';
COMMENT ON COLUMN "config_boss"."map_id" IS '''所属地图ID''';
COMMENT ON COLUMN "config_boss"."ordernum" IS '''排序''';
COMMENT ON COLUMN "config_boss"."remark" IS '''BOSS备注''';
COMMENT ON COLUMN "config_boss"."is_capture" IS '''是否可捕捉''';
COMMENT ON COLUMN "config_boss"."script" IS '''BOSS脚本''';
COMMENT ON COLUMN "config_boss"."rule" IS '''战胜规则''';

-- table config_gift_cdk
CREATE TABLE "config_gift_cdk" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "cdk_code" varchar(16) NOT NULL,
  "type" bigint NOT NULL DEFAULT 0,
  "exchange_remain_count" bigint NOT NULL DEFAULT 1,
  "item_reward_ids" jsonb NOT NULL DEFAULT '[]',
  "elf_reward_ids" jsonb NOT NULL DEFAULT '[]',
  "title_reward_ids" bigint NOT NULL DEFAULT 0,
  "bind_user_id" bigint NOT NULL DEFAULT 0,
  "valid_end_time" timestamptz NOT NULL,
  "remark" varchar(512) DEFAULT '',
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_gift_cdk_cdk_code" ON "config_gift_cdk" ("cdk_code");
CREATE INDEX IF NOT EXISTS "idx_config_gift_cdk_deleted_at" ON "config_gift_cdk" ("deleted_at");
COMMENT ON COLUMN "config_gift_cdk"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_gift_cdk"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_gift_cdk"."cdk_code" IS '''CDK编号（唯一标识，用于玩家兑换）''';
COMMENT ON COLUMN "config_gift_cdk"."type" IS '''CDK类型:0普通奖励,1服务器冠名''';
COMMENT ON COLUMN "config_gift_cdk"."exchange_remain_count" IS '''CDK剩余可兑换次数（不能为0才允许兑换，支持查询where !=0）''';
COMMENT ON COLUMN "config_gift_cdk"."item_reward_ids" IS '''绑定奖励物品ID数组，关联item_gift表主键''';
COMMENT ON COLUMN "config_gift_cdk"."elf_reward_ids" IS '''绑定奖励精灵ID数组，关联config_pet_boss表主键''';
COMMENT ON COLUMN "config_gift_cdk"."title_reward_ids" IS '''绑定奖励称号''';
COMMENT ON COLUMN "config_gift_cdk"."bind_user_id" IS '''绑定用户ID''';
COMMENT ON COLUMN "config_gift_cdk"."valid_end_time" IS '''CDK有效结束时间''';
COMMENT ON COLUMN "config_gift_cdk"."remark" IS '''CDK备注''';

-- table config_egg
CREATE TABLE "config_egg" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "male_pet_ids" int[],
  "female_pet_ids" int[],
  "output_mons" int[] NOT NULL,
  "probs" int[] NOT NULL,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_egg_deleted_at" ON "config_egg" ("deleted_at");
COMMENT ON COLUMN "config_egg"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_egg"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_egg"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_egg"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_egg"."male_pet_ids" IS '''雄性宠物ID列表（如：[1001,1002]）''';
COMMENT ON COLUMN "config_egg"."female_pet_ids" IS '''雌性宠物ID列表（如：[1001,1002]）''';
COMMENT ON COLUMN "config_egg"."output_mons" IS '''宠物类型ID''';
COMMENT ON COLUMN "config_egg"."probs" IS '''对应子代宠物类型的概率（如：[50,50]表示均等概率）''';

-- table config_fight_rule
CREATE TABLE "config_fight_rule" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "rule_idx" bigint NOT NULL,
  "args" jsonb,
  "desc" varchar(255) DEFAULT '',
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_fight_rule_deleted_at" ON "config_fight_rule" ("deleted_at");
CREATE UNIQUE INDEX IF NOT EXISTS "idx_rule_idx" ON "config_fight_rule" ("rule_idx");
COMMENT ON COLUMN "config_fight_rule"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_fight_rule"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_fight_rule"."rule_idx" IS '''规则索引（300-316）''';
COMMENT ON COLUMN "config_fight_rule"."args" IS '''规则参数（JSON数组，对应RuleBase.args）''';
COMMENT ON COLUMN "config_fight_rule"."desc" IS '''规则描述''';

-- table config_fusion_material
CREATE TABLE "config_fusion_material" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "material1" bigint NOT NULL,
  "material2" bigint NOT NULL,
  "material3" bigint NOT NULL,
  "material4" bigint NOT NULL,
  "trait1_idx" bigint NOT NULL,
  "trait2_idx" bigint NOT NULL,
  "trait3_idx" bigint NOT NULL,
  "trait4_idx" bigint NOT NULL,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_fusion_material_deleted_at" ON "config_fusion_material" ("deleted_at");
COMMENT ON COLUMN "config_fusion_material"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_fusion_material"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_fusion_material"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_fusion_material"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_fusion_material"."material1" IS '''材料1ID（如400030）''';
COMMENT ON COLUMN "config_fusion_material"."material2" IS '''材料2ID（如400030）''';
COMMENT ON COLUMN "config_fusion_material"."material3" IS '''材料3ID（如400028）''';
COMMENT ON COLUMN "config_fusion_material"."material4" IS '''材料4ID（如400030）''';
COMMENT ON COLUMN "config_fusion_material"."trait1_idx" IS '''特性1索引（如1008）''';
COMMENT ON COLUMN "config_fusion_material"."trait2_idx" IS '''特性2索引（如1018）''';
COMMENT ON COLUMN "config_fusion_material"."trait3_idx" IS '''特性3索引（如1023）''';
COMMENT ON COLUMN "config_fusion_material"."trait4_idx" IS '''特性4索引（如1031）''';

-- table config_fusion_pet
CREATE TABLE "config_fusion_pet" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "main_pet_id" integer NOT NULL,
  "sub_pet_ids" int[],
  "probability" integer NOT NULL,
  "result_pet_id" integer NOT NULL,
  "is_default" integer NOT NULL DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_fusion_pet_deleted_at" ON "config_fusion_pet" ("deleted_at");
COMMENT ON COLUMN "config_fusion_pet"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_fusion_pet"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_fusion_pet"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_fusion_pet"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_fusion_pet"."main_pet_id" IS '''主宠物ID（如：霜鬃貘）''';
COMMENT ON COLUMN "config_fusion_pet"."sub_pet_ids" IS '''副宠物IDs（如：1,2,3）''';
COMMENT ON COLUMN "config_fusion_pet"."probability" IS '''融合成功率（百分比，如80代表80%）''';
COMMENT ON COLUMN "config_fusion_pet"."result_pet_id" IS '''融合结果宠物ID（如：雷羽鸮、苔甲龟）''';
COMMENT ON COLUMN "config_fusion_pet"."is_default" IS '''是否默认配方（1:默认配方，0:非默认；所有配方不匹配时随机选默认配方）''';

-- table config_gift_item
CREATE TABLE "config_gift_item" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "item_id" bigint NOT NULL DEFAULT 0,
  "is_egg" bigint NOT NULL DEFAULT 0,
  "item_min_count" bigint NOT NULL,
  "item_max_count" bigint NOT NULL,
  "remark" varchar(255) DEFAULT '',
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_gift_item_deleted_at" ON "config_gift_item" ("deleted_at");
COMMENT ON COLUMN "config_gift_item"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_gift_item"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_gift_item"."item_id" IS '''物品ID，关联物品配置表主键''';
COMMENT ON COLUMN "config_gift_item"."is_egg" IS '''是否蛋''';
COMMENT ON COLUMN "config_gift_item"."item_min_count" IS '单次采集最小产出数量';
COMMENT ON COLUMN "config_gift_item"."item_max_count" IS '单次采集最大产出数量';
COMMENT ON COLUMN "config_gift_item"."remark" IS '''性别配置备注（如：默认性别规则）''';

-- table config_map
CREATE TABLE "config_map" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "map_id" bigint NOT NULL,
  "weather_type" int[],
  "is_time_space" bigint DEFAULT 0,
  "drop_item_ids" int[],
  "remark" varchar(255) DEFAULT '',
  PRIMARY KEY ("id", "map_id"));
CREATE INDEX IF NOT EXISTS "idx_config_map_deleted_at" ON "config_map" ("deleted_at");
COMMENT ON COLUMN "config_map"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_map"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_map"."map_id" IS '''地图唯一ID（主键）''';
COMMENT ON COLUMN "config_map"."weather_type" IS '''天气类型（ 0 晴天,1-雨天，2-雪天）''';
COMMENT ON COLUMN "config_map"."is_time_space" IS '''是否超时空''';
COMMENT ON COLUMN "config_map"."drop_item_ids" IS '''掉落物IDs';
COMMENT ON COLUMN "config_map"."remark" IS '''性别配置备注（如：默认性别规则）''';

-- table config_map_model
CREATE TABLE "config_map_model" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "map_id" integer NOT NULL,
  "model_id" bigint NOT NULL DEFAULT 0,
  "model_type" integer DEFAULT 0,
  "model_name" varchar(100) DEFAULT '',
  "head_talk" varchar(255) DEFAULT '',
  "pos" varchar(255) DEFAULT '',
  "hp" integer DEFAULT 0,
  "scale" decimal(6,2) DEFAULT 1,
  "direction" integer DEFAULT 2,
  "trigger_plot_id" bigint DEFAULT 0,
  "cloths" varchar(255) DEFAULT '',
  "shinyid" integer DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_map_model_deleted_at" ON "config_map_model" ("deleted_at");
CREATE INDEX IF NOT EXISTS "idx_config_map_model_map_id" ON "config_map_model" ("map_id");
COMMENT ON COLUMN "config_map_model"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_map_model"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_map_model"."map_id" IS '''所属地图ID''';
COMMENT ON COLUMN "config_map_model"."model_id" IS '''模型ID(NPCID或精灵ID)''';
COMMENT ON COLUMN "config_map_model"."model_type" IS '''模型类型(0:精灵,1:NPC)''';
COMMENT ON COLUMN "config_map_model"."model_name" IS '''模型名称''';
COMMENT ON COLUMN "config_map_model"."head_talk" IS '''头顶对话框内容''';
COMMENT ON COLUMN "config_map_model"."pos" IS '''位置''';
COMMENT ON COLUMN "config_map_model"."hp" IS '''血量''';
COMMENT ON COLUMN "config_map_model"."scale" IS '''缩放倍数''';
COMMENT ON COLUMN "config_map_model"."direction" IS '''方向(0-7)''';
COMMENT ON COLUMN "config_map_model"."trigger_plot_id" IS '''触发剧情ID（0表示无剧情）''';
COMMENT ON COLUMN "config_map_model"."cloths" IS '''服装''';
COMMENT ON COLUMN "config_map_model"."shinyid" IS '''是否发光''';

-- table config_map_node
CREATE TABLE "config_map_node" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "sprites" int[],
  "start_time" varchar(100) DEFAULT '',
  "end_time" varchar(100) DEFAULT '',
  "weather" int[],
  "week" int[],
  "first_sprites" int[],
  "must_task" int[],
  "must_item" int[],
  "map_id" integer NOT NULL,
  "node_id" bigint NOT NULL DEFAULT 0,
  "node_name" varchar(100) DEFAULT '',
  "win_bonus_id" bigint DEFAULT 0,
  "fail_bonus_id" bigint DEFAULT 0,
  "is_broadcast" integer DEFAULT 0,
  "is_group_boss" integer DEFAULT 0,
  "trigger_plot_id" bigint DEFAULT 0,
  "boss_ids" jsonb,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_map_node_deleted_at" ON "config_map_node" ("deleted_at");
CREATE INDEX IF NOT EXISTS "idx_config_map_node_map_id" ON "config_map_node" ("map_id");
COMMENT ON COLUMN "config_map_node"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_map_node"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_map_node"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_map_node"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_map_node"."sprites" IS '''携带精灵数组''';
COMMENT ON COLUMN "config_map_node"."start_time" IS '''触发开始时间''';
COMMENT ON COLUMN "config_map_node"."end_time" IS '''触发结束时间''';
COMMENT ON COLUMN "config_map_node"."weather" IS '''触发天气''';
COMMENT ON COLUMN "config_map_node"."week" IS '''触发的星期''';
COMMENT ON COLUMN "config_map_node"."first_sprites" IS '''首发精灵判断''';
COMMENT ON COLUMN "config_map_node"."must_task" IS '''必须任务''';
COMMENT ON COLUMN "config_map_node"."must_item" IS '''必须道具''';
COMMENT ON COLUMN "config_map_node"."map_id" IS '''所属地图ID''';
COMMENT ON COLUMN "config_map_node"."node_id" IS '''节点ID''';
COMMENT ON COLUMN "config_map_node"."node_name" IS '''节点名称''';
COMMENT ON COLUMN "config_map_node"."win_bonus_id" IS '''胜利奖励ID''';
COMMENT ON COLUMN "config_map_node"."fail_bonus_id" IS '''失败奖励ID''';
COMMENT ON COLUMN "config_map_node"."is_broadcast" IS '''广播模型ID(0表示不广播)''';
COMMENT ON COLUMN "config_map_node"."is_group_boss" IS '''是否为组队Boss(0否1是)''';
COMMENT ON COLUMN "config_map_node"."trigger_plot_id" IS '''触发剧情ID（0表示无剧情）''';
COMMENT ON COLUMN "config_map_node"."boss_ids" IS '''塔层BOSS ID列表''';

-- table config_map_pit
CREATE TABLE "config_map_pit" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "sprites" int[],
  "start_time" varchar(100) DEFAULT '',
  "end_time" varchar(100) DEFAULT '',
  "weather" int[],
  "week" int[],
  "first_sprites" int[],
  "must_task" int[],
  "must_item" int[],
  "map_id" integer NOT NULL,
  "refresh_id" int[],
  "pos" int[],
  "min_level" bigint NOT NULL DEFAULT 1,
  "max_level" bigint NOT NULL DEFAULT 1,
  "drop_item_ids" int[],
  "is_capture" bigint DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_map_pit_deleted_at" ON "config_map_pit" ("deleted_at");
CREATE INDEX IF NOT EXISTS "idx_config_map_pit_map_id" ON "config_map_pit" ("map_id");
COMMENT ON COLUMN "config_map_pit"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_map_pit"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_map_pit"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_map_pit"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_map_pit"."sprites" IS '''携带精灵数组''';
COMMENT ON COLUMN "config_map_pit"."start_time" IS '''触发开始时间''';
COMMENT ON COLUMN "config_map_pit"."end_time" IS '''触发结束时间''';
COMMENT ON COLUMN "config_map_pit"."weather" IS '''触发天气''';
COMMENT ON COLUMN "config_map_pit"."week" IS '''触发的星期''';
COMMENT ON COLUMN "config_map_pit"."first_sprites" IS '''首发精灵判断''';
COMMENT ON COLUMN "config_map_pit"."must_task" IS '''必须任务''';
COMMENT ON COLUMN "config_map_pit"."must_item" IS '''必须道具''';
COMMENT ON COLUMN "config_map_pit"."map_id" IS '''所属地图ID''';
COMMENT ON COLUMN "config_map_pit"."refresh_id" IS '''精灵ID列表''';
COMMENT ON COLUMN "config_map_pit"."pos" IS '''坑位位置''';
COMMENT ON COLUMN "config_map_pit"."min_level" IS '''最小等级''';
COMMENT ON COLUMN "config_map_pit"."max_level" IS '''最大等级''';
COMMENT ON COLUMN "config_map_pit"."drop_item_ids" IS '''掉落物IDs';
COMMENT ON COLUMN "config_map_pit"."is_capture" IS '''是否可捕捉''';

-- table config_gift_pet
CREATE TABLE "config_gift_pet" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "mon_id" integer NOT NULL,
  "dv" integer NOT NULL DEFAULT 0,
  "nature" integer NOT NULL DEFAULT 0,
  "effect" integer NOT NULL,
  "lv" integer NOT NULL,
  "is_egg" bigint NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_gift_pet_deleted_at" ON "config_gift_pet" ("deleted_at");
COMMENT ON COLUMN "config_gift_pet"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_gift_pet"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_gift_pet"."mon_id" IS '''BOSS对应的精灵ID''';
COMMENT ON COLUMN "config_gift_pet"."dv" IS '''成长值''';
COMMENT ON COLUMN "config_gift_pet"."nature" IS '''BOSS属性-性格''';
COMMENT ON COLUMN "config_gift_pet"."effect" IS '''BOSS特性''';
COMMENT ON COLUMN "config_gift_pet"."lv" IS '''BOSS等级（LvHpMatchUser非0时此配置无效）''';
COMMENT ON COLUMN "config_gift_pet"."is_egg" IS '''是否蛋''';
COMMENT ON COLUMN "config_gift_pet"."remark" IS '''性别配置备注（如：默认性别规则）''';

-- table server_list
CREATE TABLE "server_list" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "online_id" bigint,
  "name" text,
  "ip" text,
  "port" bigint,
  "is_open" smallint NOT NULL DEFAULT 0,
  "login_addr" text,
  "account" text,
  "password" text,
  "can_port" jsonb,
  "is_vip" bigint NOT NULL DEFAULT 0,
  "is_debug" smallint DEFAULT 0,
  "owner" bigint,
  "desc" text,
  "old_screen" text,
  "expire_time" timestamptz DEFAULT '2026-12-16 00:00:00+08:00',
  "isonline" smallint DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_server_list_deleted_at" ON "server_list" ("deleted_at");
CREATE UNIQUE INDEX IF NOT EXISTS "idx_server_list_online_id" ON "server_list" ("online_id");
COMMENT ON COLUMN "server_list"."createTime" IS '创建时间';
COMMENT ON COLUMN "server_list"."updateTime" IS '更新时间';
COMMENT ON COLUMN "server_list"."online_id" IS '''在线ID''';
COMMENT ON COLUMN "server_list"."name" IS '''服务器名称''';
COMMENT ON COLUMN "server_list"."ip" IS '''服务器IP''';
COMMENT ON COLUMN "server_list"."port" IS '''端口号，通常是小整数''';
COMMENT ON COLUMN "server_list"."is_open" IS '''是否开启''';
COMMENT ON COLUMN "server_list"."login_addr" IS '''登录地址''';
COMMENT ON COLUMN "server_list"."account" IS '''账号''';
COMMENT ON COLUMN "server_list"."password" IS '''密码''';
COMMENT ON COLUMN "server_list"."can_port" IS '''可连接端口''';
COMMENT ON COLUMN "server_list"."is_vip" IS '''是否为VIP服务器''';
COMMENT ON COLUMN "server_list"."is_debug" IS '''是否为调试模式''';
COMMENT ON COLUMN "server_list"."owner" IS '''服务器属主''';
COMMENT ON COLUMN "server_list"."desc" IS '''服务器描述''';
COMMENT ON COLUMN "server_list"."old_screen" IS '''服务器screen参数''';
COMMENT ON COLUMN "server_list"."expire_time" IS '''到期时间''';
COMMENT ON COLUMN "server_list"."isonline" IS '''是否在线''';

-- table server_show
CREATE TABLE "server_show" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "server_id" bigint,
  "name" text,
  "owner" bigint,
  "expire_time" timestamptz DEFAULT '2026-12-16 00:00:00+08:00',
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_server_show_deleted_at" ON "server_show" ("deleted_at");
CREATE UNIQUE INDEX IF NOT EXISTS "idx_server_show_server_id" ON "server_show" ("server_id");
COMMENT ON COLUMN "server_show"."createTime" IS '创建时间';
COMMENT ON COLUMN "server_show"."updateTime" IS '更新时间';
COMMENT ON COLUMN "server_show"."server_id" IS '''服务器ID''';
COMMENT ON COLUMN "server_show"."name" IS '''服务器展示名''';
COMMENT ON COLUMN "server_show"."owner" IS '''服务器属主''';
COMMENT ON COLUMN "server_show"."expire_time" IS '''展示到期时间''';

-- table config_shiny
CREATE TABLE "config_shiny" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "color" jsonb NOT NULL,
  "author" varchar(64) NOT NULL DEFAULT '',
  "refresh_count" bigint NOT NULL DEFAULT 0,
  "usage_count" bigint NOT NULL DEFAULT 0,
  "bind_elf_ids" jsonb NOT NULL DEFAULT '[]',
  "elf_probability" bigint NOT NULL DEFAULT 0,
  "vote_count" bigint NOT NULL DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_shiny_deleted_at" ON "config_shiny" ("deleted_at");
COMMENT ON COLUMN "config_shiny"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_shiny"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_shiny"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_shiny"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_shiny"."color" IS '''炫彩皮肤颜色（唯一标识每条配置）''';
COMMENT ON COLUMN "config_shiny"."author" IS '''炫彩皮肤配置作者（创建人/配置者名称）''';
COMMENT ON COLUMN "config_shiny"."refresh_count" IS '''累计刷新次数（炫彩皮肤外观刷新次数统计）''';
COMMENT ON COLUMN "config_shiny"."usage_count" IS '''累计使用次数（炫彩皮肤使用次数统计）''';
COMMENT ON COLUMN "config_shiny"."bind_elf_ids" IS '''绑定精灵ID数组，关联config_pet_boss表主键，空数组表示未绑定具体精灵''';
COMMENT ON COLUMN "config_shiny"."elf_probability" IS '''野生精灵概率（0-10000）''';
COMMENT ON COLUMN "config_shiny"."vote_count" IS '''投票次数''';

-- table config_shop
CREATE TABLE "config_shop" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "product_type" bigint NOT NULL DEFAULT 0,
  "product_id" bigint NOT NULL,
  "lumodou_price" integer NOT NULL DEFAULT 0,
  "jindou_price" integer NOT NULL DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_shop_deleted_at" ON "config_shop" ("deleted_at");
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_shop_product_id" ON "config_shop" ("product_id");
COMMENT ON COLUMN "config_shop"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_shop"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_shop"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_shop"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_shop"."product_type" IS '''商品类型''';
COMMENT ON COLUMN "config_shop"."product_id" IS '''商品ID''';
COMMENT ON COLUMN "config_shop"."lumodou_price" IS '''砾光豆价格''';
COMMENT ON COLUMN "config_shop"."jindou_price" IS '''金豆价格''';

-- table config_sign_in
CREATE TABLE "config_sign_in" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "sign_type" bigint NOT NULL DEFAULT 1,
  "stage_days" bigint NOT NULL DEFAULT 1,
  "cdk_id" bigint NOT NULL,
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_sign_in_cdk_id" ON "config_sign_in" ("cdk_id");
CREATE INDEX IF NOT EXISTS "idx_config_sign_in_deleted_at" ON "config_sign_in" ("deleted_at");
CREATE UNIQUE INDEX IF NOT EXISTS "idx_sign_type_stage" ON "config_sign_in" ("sign_type", "stage_days");
COMMENT ON COLUMN "config_sign_in"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_sign_in"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_sign_in"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_sign_in"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_sign_in"."sign_type" IS '''签到类别（1-累计 2-连续）''';
COMMENT ON COLUMN "config_sign_in"."stage_days" IS '''签到阶段天数（0/1/3/7/14/30）''';
COMMENT ON COLUMN "config_sign_in"."cdk_id" IS '''绑定的CDK配置ID''';

-- table config_task
CREATE TABLE "config_task" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "task_id" bigint NOT NULL,
  "out_state" bigint NOT NULL DEFAULT 0,
  "parent_task_id" bigint NOT NULL DEFAULT 0,
  "task_type" bigint NOT NULL DEFAULT 0,
  "is_acceptable" bigint NOT NULL DEFAULT 1,
  "item_reward_ids" jsonb NOT NULL DEFAULT '[]',
  "elf_reward_ids" bigint NOT NULL DEFAULT 0,
  "reward_pet_id" bigint NOT NULL DEFAULT 0,
  "train_skill_ids" jsonb NOT NULL DEFAULT '[]',
  "skin_ids" jsonb NOT NULL DEFAULT '[]',
  "title_reward_ids" bigint NOT NULL DEFAULT 0,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_task_deleted_at" ON "config_task" ("deleted_at");
COMMENT ON COLUMN "config_task"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_task"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_task"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_task"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_task"."task_id" IS '''任务唯一ID''';
COMMENT ON COLUMN "config_task"."out_state" IS '''任务分支''';
COMMENT ON COLUMN "config_task"."parent_task_id" IS '''父级任务ID''';
COMMENT ON COLUMN "config_task"."task_type" IS '''任务类型''';
COMMENT ON COLUMN "config_task"."is_acceptable" IS '''是否可以被接受''';
COMMENT ON COLUMN "config_task"."item_reward_ids" IS '''绑定奖励物品ID数组，关联item_gift表主键''';
COMMENT ON COLUMN "config_task"."elf_reward_ids" IS '''绑定奖励精灵ID，关联elf_gift表主键''';
COMMENT ON COLUMN "config_task"."reward_pet_id" IS '''宠物相关奖励生效的目标精灵ID，0表示不对已有精灵发放''';
COMMENT ON COLUMN "config_task"."train_skill_ids" IS '''任务奖励的特训技能ID数组''';
COMMENT ON COLUMN "config_task"."skin_ids" IS '''任务奖励的皮肤ID数组''';
COMMENT ON COLUMN "config_task"."title_reward_ids" IS '''绑定奖励称号''';

-- table config_tower_1
CREATE TABLE "config_tower_1" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "name" varchar(100) DEFAULT '',
  "tower_level" bigint NOT NULL DEFAULT 0,
  "boss_ids" jsonb,
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_tower_1_tower_level" ON "config_tower_1" ("tower_level");
CREATE INDEX IF NOT EXISTS "idx_config_tower_1_deleted_at" ON "config_tower_1" ("deleted_at");
COMMENT ON COLUMN "config_tower_1"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_tower_1"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_tower_1"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_tower_1"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_tower_1"."name" IS '''name''';
COMMENT ON COLUMN "config_tower_1"."tower_level" IS '''tower level''';
COMMENT ON COLUMN "config_tower_1"."boss_ids" IS '''boss ids''';

-- table config_tower_110
CREATE TABLE "config_tower_110" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "name" varchar(100) DEFAULT '',
  "tower_level" bigint NOT NULL DEFAULT 0,
  "boss_ids" jsonb,
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_tower_110_tower_level" ON "config_tower_110" ("tower_level");
CREATE INDEX IF NOT EXISTS "idx_config_tower_110_deleted_at" ON "config_tower_110" ("deleted_at");
COMMENT ON COLUMN "config_tower_110"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_tower_110"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_tower_110"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_tower_110"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_tower_110"."name" IS '''name''';
COMMENT ON COLUMN "config_tower_110"."tower_level" IS '''tower level''';
COMMENT ON COLUMN "config_tower_110"."boss_ids" IS '''boss ids''';

-- table config_tower_500
CREATE TABLE "config_tower_500" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "name" varchar(100) DEFAULT '',
  "tower_level" bigint NOT NULL DEFAULT 0,
  "boss_ids" jsonb,
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_tower_500_tower_level" ON "config_tower_500" ("tower_level");
CREATE INDEX IF NOT EXISTS "idx_config_tower_500_deleted_at" ON "config_tower_500" ("deleted_at");
COMMENT ON COLUMN "config_tower_500"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_tower_500"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_tower_500"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_tower_500"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_tower_500"."name" IS '''name''';
COMMENT ON COLUMN "config_tower_500"."tower_level" IS '''tower level''';
COMMENT ON COLUMN "config_tower_500"."boss_ids" IS '''boss ids''';

-- table config_tower_600
CREATE TABLE "config_tower_600" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "name" varchar(100) DEFAULT '',
  "tower_level" bigint NOT NULL DEFAULT 0,
  "boss_ids" jsonb,
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX IF NOT EXISTS "idx_config_tower_600_tower_level" ON "config_tower_600" ("tower_level");
CREATE INDEX IF NOT EXISTS "idx_config_tower_600_deleted_at" ON "config_tower_600" ("deleted_at");
COMMENT ON COLUMN "config_tower_600"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_tower_600"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_tower_600"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_tower_600"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_tower_600"."name" IS '''name''';
COMMENT ON COLUMN "config_tower_600"."tower_level" IS '''tower level''';
COMMENT ON COLUMN "config_tower_600"."boss_ids" IS '''boss ids''';

-- table config_talk
CREATE TABLE "config_talk" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "is_enable" integer NOT NULL DEFAULT 0,
  "remark" varchar(255) DEFAULT '',
  "map_id" bigint NOT NULL,
  "limit" bigint DEFAULT 0,
  "type" bigint NOT NULL,
  "daily_collect_count" bigint NOT NULL,
  "item_ids" jsonb,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_talk_deleted_at" ON "config_talk" ("deleted_at");
CREATE INDEX IF NOT EXISTS "idx_mineral_collection_config_item_id" ON "config_talk" ("item_ids");
CREATE INDEX IF NOT EXISTS "idx_mineral_collection_config_map_id" ON "config_talk" ("map_id");
CREATE INDEX IF NOT EXISTS "idx_mineral_collection_config_type" ON "config_talk" ("type");
COMMENT ON COLUMN "config_talk"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_talk"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_talk"."is_enable" IS '''是否启用（1:启用，0:禁用）''';
COMMENT ON COLUMN "config_talk"."remark" IS '''性别配置备注（如：默认性别规则）''';
COMMENT ON COLUMN "config_talk"."map_id" IS '矿产所在地图ID';
COMMENT ON COLUMN "config_talk"."limit" IS '限制数量';
COMMENT ON COLUMN "config_talk"."type" IS '类型';
COMMENT ON COLUMN "config_talk"."daily_collect_count" IS '可采集次数';
COMMENT ON COLUMN "config_talk"."item_ids" IS '物品编号（对应道具系统ID）';

-- table dict_info
CREATE TABLE "dict_info" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "typeId" integer NOT NULL,
  "name" varchar(255) NOT NULL,
  "ordernum" integer NOT NULL,
  "remark" varchar(255),
  "value" integer NOT NULL,
  "parentId" integer,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_dict_info_deleted_at" ON "dict_info" ("deleted_at");
COMMENT ON COLUMN "dict_info"."createTime" IS '创建时间';
COMMENT ON COLUMN "dict_info"."updateTime" IS '更新时间';

-- table dict_type
CREATE TABLE "dict_type" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "name" varchar(255) NOT NULL,
  "key" varchar(255) NOT NULL,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_dict_type_deleted_at" ON "dict_type" ("deleted_at");
COMMENT ON COLUMN "dict_type"."createTime" IS '创建时间';
COMMENT ON COLUMN "dict_type"."updateTime" IS '更新时间';

-- table config_release
CREATE TABLE "config_release" (
  "id" bigserial,
  "createTime" timestamptz NOT NULL,
  "updateTime" timestamptz NOT NULL,
  "deleted_at" timestamptz,
  "author" varchar(128) NOT NULL,
  "note" varchar(4096) NOT NULL,
  "inserted" bigint NOT NULL DEFAULT 0,
  "updated" bigint NOT NULL DEFAULT 0,
  "deleted" bigint NOT NULL DEFAULT 0,
  "tables" jsonb NOT NULL,
  PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_config_release_deleted_at" ON "config_release" ("deleted_at");
COMMENT ON COLUMN "config_release"."createTime" IS '创建时间';
COMMENT ON COLUMN "config_release"."updateTime" IS '更新时间';
COMMENT ON COLUMN "config_release"."author" IS 'who applied the release';
COMMENT ON COLUMN "config_release"."note" IS 'why';
COMMENT ON COLUMN "config_release"."inserted" IS 'rows inserted';
COMMENT ON COLUMN "config_release"."updated" IS 'rows updated';
COMMENT ON COLUMN "config_release"."deleted" IS 'rows deleted';
COMMENT ON COLUMN "config_release"."tables" IS 'per table the rows inserted, updated and deleted, and its rows and checksum after the release';

-- table config_release_row
CREATE TABLE "config_release_row" (
  "release_id" bigint,
  "table_name" varchar(64),
  "row_id" bigint,
  "op" varchar(8) NOT NULL,
  "before" json,
  "after" json,
  PRIMARY KEY ("release_id", "table_name", "row_id"));
COMMENT ON COLUMN "config_release_row"."release_id" IS 'the release (config_release.id)';
COMMENT ON COLUMN "config_release_row"."table_name" IS 'the changed row''s table';
COMMENT ON COLUMN "config_release_row"."row_id" IS 'the changed row''s id';
COMMENT ON COLUMN "config_release_row"."op" IS 'insert, update or delete';
COMMENT ON COLUMN "config_release_row"."before" IS 'the row before (null for an insert)';
COMMENT ON COLUMN "config_release_row"."after" IS 'the row after (null for a delete)';
