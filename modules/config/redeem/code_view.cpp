/*
 * Fetches the view of one code as finished JSON text. In the query, g finds the code's row, and
 * recent reads up to limit + 1 of its redemptions, of which at most limit are listed; "more"
 * compares the number read with the limit. ViewCode runs the query and passes its single cell on
 * without parsing it. With no matching row g is empty, so the statement yields no row at all.
 */
#include "modules/config/redeem/code_view.h"

#include <algorithm>

namespace redeem {
namespace {

// One row: the whole view, built by the server in one snapshot. One more redemption than asked
// for is read to tell whether there are more.
const orm::Query kView{R"SQL(
WITH g AS (SELECT * FROM config_gift_cdk WHERE cdk_code = $1::varchar),
recent AS (
  SELECT r.id, r."createTime", r.user_id, r.token_name, r.client_address, r.idempotency_key, r.cdk_type,
         r.item_reward_ids, r.elf_reward_ids, r.title_reward_ids
  FROM config_cdk_redemption r, g
  WHERE r.code_id = g.id
  ORDER BY r.id DESC
  LIMIT $2::bigint + 1
)
SELECT json_build_object(
  'code', json_build_object(
    'id', g.id, 'createTime', g."createTime", 'updateTime', g."updateTime", 'deletedAt', g.deleted_at,
    'cdk_code', g.cdk_code, 'type', g.type, 'exchange_remain_count', g.exchange_remain_count,
    'item_reward_ids', g.item_reward_ids, 'elf_reward_ids', g.elf_reward_ids,
    'title_reward_ids', g.title_reward_ids, 'bind_user_id', g.bind_user_id, 'valid_end_time', g.valid_end_time,
    'remark', g.remark),
  'left', g.exchange_remain_count,
  'unlimited', g.exchange_remain_count < 0,
  'redeemed', (SELECT count(*) FROM config_cdk_redemption r WHERE r.code_id = g.id),
  'redemptions', COALESCE((
    SELECT json_agg(json_build_object(
             'id', x.id, 'redeemed_at', x."createTime", 'user_id', x.user_id, 'token_name', x.token_name,
             'client_address', x.client_address, 'idempotency_key', x.idempotency_key, 'type', x.cdk_type,
             'item_reward_ids', x.item_reward_ids, 'elf_reward_ids', x.elf_reward_ids,
             'title_reward_ids', x.title_reward_ids) ORDER BY x.id DESC)
    FROM (SELECT * FROM recent ORDER BY id DESC LIMIT $2::bigint) x), '[]'::json),
  'more', (SELECT count(*) FROM recent) > $2::bigint)::text
FROM g
)SQL",
                          "cdk.view", true};

}  // namespace

// With a limit of 100 and 250 redemptions, recent holds 101 rows, 100 are listed, "more" is true
// and "redeemed" is 250. An unknown code is an empty optional, while a failed connection or query
// is an error.
base::Result<std::optional<std::string>> ViewCode(orm::Pool& pool, std::string_view code, size_t limit) {
  // Brings the limit into range instead of refusing it: 0 becomes 1 and 5000 becomes 1000.
  limit = std::clamp<size_t>(limit, 1, kMaxViewLimit);
  auto lease = pool.Acquire();
  if (!lease.ok()) return lease.error();
  // Both parameters travel as text; the casts in the query give them their types.
  auto rows = (*lease)->Rows(kView, {std::string(code), std::to_string(limit)});
  if (!rows.ok()) return rows.error();
  // The cell itself can be null, and the return below dereferences it.
  if (rows->empty() || !(*rows)[0][0]) return std::optional<std::string>();
  return std::optional<std::string>(*(*rows)[0][0]);
}

}  // namespace redeem
