/*
 * Decides and records a redemption in one SQL statement and reads its answer back. RedeemParams
 * fills the six positional parameters, the statement returns one row, and ReadDecision turns the
 * word in its first column into a Decision, with the other eight columns as the ledger row where
 * there is one to give. Inside the statement, code, keyed and mine look at the snapshot, fresh
 * locks the code's row if those allow it, taken inserts the ledger row and counted lowers the
 * count. The final SELECT prefers the locked row's values to the snapshot's: a count of 1 that has
 * become 0 by the time the lock is held answers used_up.
 */
#include "modules/config/redeem/redeem_statement.h"

#include <charconv>
#include <string_view>

#include "platform/base/format.h"

namespace redeem {
namespace {

// The ledger rows that answer a call come back in one shape: id, time (microseconds since the
// epoch), user, code, type, items, pets, title.
const orm::Query kRedeem{R"SQL(
WITH code AS (
  SELECT id, exchange_remain_count, bind_user_id, valid_end_time
  FROM config_gift_cdk
  WHERE cdk_code = $1::varchar AND deleted_at IS NULL
), keyed AS (
  SELECT id, "createTime", user_id, cdk_code, request_hash, cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids
  FROM config_cdk_redemption
  WHERE token_name = $3::varchar AND idempotency_key = NULLIF($5::varchar, '')
), mine AS (
  SELECT id, "createTime", user_id, cdk_code, cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids
  FROM config_cdk_redemption
  WHERE code_id = (SELECT id FROM code) AND user_id = $2::bigint
), fresh AS (
  SELECT g.id, g.type, g.exchange_remain_count, g.item_reward_ids, g.elf_reward_ids, g.title_reward_ids,
         g.bind_user_id, g.valid_end_time, g.deleted_at
  FROM config_gift_cdk g
  WHERE g.id = (SELECT c.id FROM code c
                WHERE c.valid_end_time > now() AND c.bind_user_id IN (0, $2::bigint)
                  AND c.exchange_remain_count <> 0
                  AND NOT EXISTS (SELECT FROM keyed) AND NOT EXISTS (SELECT FROM mine))
  FOR NO KEY UPDATE
), taken AS (
  INSERT INTO config_cdk_redemption ("createTime", "updateTime", code_id, cdk_code, user_id, token_name,
                                     client_address, idempotency_key, request_hash, cdk_type,
                                     item_reward_ids, elf_reward_ids, title_reward_ids)
  SELECT now(), now(), f.id, $1::varchar, $2::bigint, $3::varchar, $4::varchar, NULLIF($5::varchar, ''),
         NULLIF($6::varchar, ''), f.type, f.item_reward_ids, f.elf_reward_ids, f.title_reward_ids
  FROM fresh f
  WHERE f.deleted_at IS NULL AND f.valid_end_time > now() AND f.bind_user_id IN (0, $2::bigint)
    AND f.exchange_remain_count <> 0
  ON CONFLICT DO NOTHING
  RETURNING id, "createTime", code_id, user_id, cdk_code, cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids
), counted AS (
  UPDATE config_gift_cdk g
  SET exchange_remain_count = g.exchange_remain_count - 1, "updateTime" = now()
  FROM taken t
  WHERE g.id = t.code_id AND g.exchange_remain_count > 0
  RETURNING g.id
)
SELECT CASE
         WHEN k.id IS NOT NULL THEN
           CASE WHEN k.request_hash = NULLIF($6::varchar, '') THEN 'replayed' ELSE 'key_reused' END
         WHEN c.id IS NULL THEN 'unknown'
         WHEN m.id IS NOT NULL THEN 'already'
         WHEN t.id IS NOT NULL THEN 'redeemed'
         WHEN f.deleted_at IS NOT NULL THEN 'unknown'
         WHEN COALESCE(f.valid_end_time, c.valid_end_time) <= now() THEN 'expired'
         WHEN COALESCE(f.bind_user_id, c.bind_user_id) NOT IN (0, $2::bigint) THEN 'bound'
         WHEN COALESCE(f.exchange_remain_count, c.exchange_remain_count) = 0 THEN 'used_up'
         ELSE 'raced'
       END,
       r.id, (extract(epoch FROM r."createTime") * 1000000)::bigint, r.user_id, r.cdk_code, r.cdk_type,
       r.item_reward_ids, r.elf_reward_ids, r.title_reward_ids
FROM (SELECT) AS one
LEFT JOIN code c ON true
LEFT JOIN keyed k ON true
LEFT JOIN mine m ON true
LEFT JOIN fresh f ON true
LEFT JOIN taken t ON true
LEFT JOIN LATERAL (
  SELECT * FROM (
    SELECT 1 AS p, id, "createTime", user_id, cdk_code, cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids FROM taken
    UNION ALL
    SELECT 2, id, "createTime", user_id, cdk_code, cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids FROM keyed
    WHERE request_hash = NULLIF($6::varchar, '')
    UNION ALL
    SELECT 3, id, "createTime", user_id, cdk_code, cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids FROM mine
  ) answers ORDER BY p LIMIT 1
) r ON true
)SQL",
                              "cdk.redeem", true};

// Ties a word of the statement's CASE to what the caller is told.
struct Word {
  std::string_view text;
  Decision::Kind kind;
  Outcome outcome;
};

// The texts must match the CASE word for word. The CASE tests the key first, so a call repeated
// with its key and body is replayed even if the code has since expired or been deleted. "raced" is
// what remains when the locked row allowed the call but nothing was inserted: two calls of one
// player on a count of 5, where the second finds 4 left and conflicts with the first's ledger row.
// Its kFailed is only a filler, since Redeemer::Run goes by the kind.
constexpr Word kWords[] = {
    {"redeemed", Decision::Kind::kOutcome, Outcome::kRedeemed},
    {"replayed", Decision::Kind::kOutcome, Outcome::kReplayed},
    {"already", Decision::Kind::kOutcome, Outcome::kAlreadyRedeemed},
    {"unknown", Decision::Kind::kOutcome, Outcome::kUnknownCode},
    {"expired", Decision::Kind::kOutcome, Outcome::kExpired},
    {"bound", Decision::Kind::kOutcome, Outcome::kBoundToOther},
    {"used_up", Decision::Kind::kOutcome, Outcome::kUsedUp},
    {"key_reused", Decision::Kind::kOutcome, Outcome::kKeyReused},
    {"raced", Decision::Kind::kRaced, Outcome::kFailed},
};

// Accepts the text only if all of it is a number that fits T. A null column, an empty text, "12x"
// (parsing stops before the end) and a user id of 4294967296 read into 32 bits all give false.
template <class T>
bool ReadNumber(const std::optional<std::string>& text, T* out) {
  if (!text) return false;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// Reads columns 1 to 8 by position, so the order here must follow the statement's SELECT. Requires
// a row of nine columns, which ReadDecision has checked; a null in any of them is an error.
base::Result<Redemption> ReadRedemption(const orm::Row& row) {
  Redemption r;
  int64_t micros = 0;
  if (!ReadNumber(row[1], &r.id) || !ReadNumber(row[2], &micros) || !ReadNumber(row[3], &r.userID) || !row[4] ||
      !ReadNumber(row[5], &r.type) || !row[6] || !row[7] || !ReadNumber(row[8], &r.titleRewardIds)) {
    return base::Error::New("redeem: the ledger row read back is not what this program expects");
  }
  // The count starts at the Unix epoch: 1500000 is one and a half seconds after it.
  r.at = std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
  r.code = *row[4];
  r.itemRewardIds = *row[6];
  r.elfRewardIds = *row[7];
  return r;
}

}  // namespace

const orm::Query& RedeemQuery() { return kRedeem; }

// The order is that of $1 to $6. Without a key both last texts are empty and NULLIF makes them
// NULL: keyed then finds no row, and the unique index on token and key does not treat two such
// calls as the same. The hash is sent only beside a key, because it serves only to compare a
// repeated key's body.
orm::Params RedeemParams(const Call& call) {
  const bool keyed = call.idempotencyKey.has_value();
  return {call.code,
          std::to_string(call.userID),
          call.tokenName,
          call.clientAddress,
          keyed ? *call.idempotencyKey : std::string(),
          keyed ? call.bodyHash : std::string()};
}

base::Result<Decision> ReadDecision(const std::vector<orm::Row>& rows) {
  // The SELECT starts from a single empty row and left-joins the rest, so even an unknown code
  // gives one row, with its word set and the ledger columns null.
  if (rows.size() != 1 || rows[0].size() != 9 || !rows[0][0]) {
    return base::Error::New("redeem: the statement's answer is not what this program expects");
  }
  const orm::Row& row = rows[0];
  for (const Word& w : kWords) {
    if (*row[0] != w.text) continue;
    Decision d{w.kind, w.outcome, std::nullopt};
    // The word decides whether the ledger columns are read, not whether they are filled: a
    // key_reused answer can carry this player's earlier redemption of the code, which must not be
    // passed on.
    const bool answers = w.outcome == Outcome::kRedeemed || w.outcome == Outcome::kReplayed ||
                         w.outcome == Outcome::kAlreadyRedeemed;
    if (answers) {
      auto r = ReadRedemption(row);
      if (!r.ok()) return r.error();
      d.redemption = std::move(*r);
    }
    return d;
  }
  // A word added to the CASE but not to kWords ends here as an error.
  return base::Errorf("redeem: the statement answered %q", *row[0]);
}

}  // namespace redeem
