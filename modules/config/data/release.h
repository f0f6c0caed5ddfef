// Releases: every apply that changes something is one numbered, attributed release, recorded
// in the same transaction as the rows (release_tables.h): who, when, why, per table what
// changed and what the table held afterwards, and each changed row before and after.
//
// After the commit the server sends NOTIFY on kReleaseChannel with the release number as the
// payload: the notification is queued inside the apply's transaction, so it goes out exactly
// when the release is stored, and never for an apply that failed. A listener that missed it
// (it was not connected) finds the number with CurrentRelease on its next read.
//
// Changes made by hand in SQL are outside the releases. ReadTableState gives what a release
// keeps of each table it changed (row count and checksum), so that a later check can tell
// that the stored rows are no longer what the last release left.
//
// Functions taking a Tx run in the caller's transaction; they are safe to call from any
// thread that owns that transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modules/config/data/tables.h"
#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace configdata {

// The channel of the release notifications; the payload is the release number in decimal.
inline constexpr const char* kReleaseChannel = "config_release";

// The bounds of a release's words.
inline constexpr size_t kMaxAuthorChars = 128;
inline constexpr size_t kMaxNoteChars = 4096;

// Who applies a release and why.
struct ReleaseInfo {
  std::string author;
  std::string note;
};

// An error naming what is wrong with `info`: an author that is empty, longer than
// kMaxAuthorChars or holds a control character (a line feed included); a note longer than
// kMaxNoteChars or holding a control character other than line feed and tab; either not UTF-8
// or holding a NUL. Nothing is cut or cleaned: a bad value is refused.
base::Error CheckReleaseInfo(const ReleaseInfo& info);

// The operating system's name for the user running the process ("uid 1000" when it has none).
std::string OperatingSystemUser();

// The number of the latest release stored, as `tx` sees it (0: none yet). Read in the snapshot
// of a REPEATABLE READ transaction, it is the release that the rows read in it belong to. An
// error when the releases' table is missing (run config-migrate).
base::Result<int64_t> CurrentRelease(orm::Tx& tx);

// An error unless the two releases' tables exist ("table config_release does not exist; run
// config-migrate first").
base::Error CheckReleaseTables(orm::Tx& tx);

// A cheap picture of a table's rows: how many, and a checksum of their values (any change of
// a value, a row added or removed changes it, but for a hash collision). Independent of the
// session's settings.
struct TableState {
  int64_t rows = 0;
  std::string checksum;  // a signed 64-bit number in decimal
};
base::Result<TableState> ReadTableState(orm::Tx& tx, const TableSpec& table);

// The SQL expression of a row's JSON as releases keep it: a json object of every column of
// `table` under its member name (tables.h), in column order, the row of `alias` (a table or
// staging alias). Values: integers, decimals and flags as numbers and true/false, texts as
// strings, lists and nested records as JSON, a list held in a text column as its array (or the
// text as it is stored when it is none), times as RFC 3339 in UTC
// ("2026-01-02T02:00:00+00:00"); NULL as null. Run it in a transaction whose TimeZone is UTC
// (kCompareSettings, values.h): the same row then always gives the same object (compare two
// as jsonb: json keeps its spacing).
std::string RowJSONExpression(const TableSpec& table, std::string_view alias);

}  // namespace configdata
