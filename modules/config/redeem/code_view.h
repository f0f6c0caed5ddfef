// What an operator sees of one code: its row (deleted or not), what is left, how often it was
// redeemed, and its latest redemptions, newest first, at most `limit` of them.
//
// The JSON, one object:
//   {"code": {the row, members by their JSON names}, "left": 9, "unlimited": false,
//    "redeemed": 1, "redemptions": [{"id": 7, "redeemed_at": "...", "user_id": 42,
//    "token_name": "game-1", "client_address": "10.0.0.5", "idempotency_key": null,
//    "type": 0, "item_reward_ids": [1], "elf_reward_ids": [], "title_reward_ids": 0}],
//    "more": false}
// "left" is exchange_remain_count; below 0 it means unlimited ("unlimited": true).
//
// Thread-safety: any number of threads (each call takes its own connection).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/orm/pool.h"

namespace redeem {

inline constexpr size_t kDefaultViewLimit = 100;
inline constexpr size_t kMaxViewLimit = 1000;

// The view as JSON text; nothing when no row holds `code`. `code` must have the code's form
// (code_text.h): the caller answers 400 otherwise, without a query.
base::Result<std::optional<std::string>> ViewCode(orm::Pool& pool, std::string_view code, size_t limit);

}  // namespace redeem
