// The compare of one table (used by import.cpp; not an interface of the engine): the input's
// rows, each checked on its own (row_check.h), merged by id with the stored rows that a second
// session reads in a snapshot (stored_rows.h), both in id order. What differs is staged
// (staged_table.h): a row only the input has is an insert, a row in both whose given members
// differ an update (with the bits of the changed columns), a row only the database has a
// delete with `prune` and a keep otherwise. The client holds one row of each side at a time.
//
// Rows out of id order are merged again in id order, through an index of where each row
// starts in its source (24 bytes a row). Two rows with one id are a fault wherever they are.
// A partial import (ImportContext::partial) reads only the stored rows of the ids it is given
// and deletes only the ids listed.
#pragma once

#include "modules/config/data/staged_table.h"
#include "modules/config/data/stored_rows.h"

namespace configdata {

// Merges the rows of s.input with the stored ones and stages the differences; faults go to
// cx.faults. `direct`: new rows that give every member go straight into the table, inside a
// COPY (a unique index refusing one ends the merge with orm::ErrUniqueViolation); s.direct
// counts them. A table whose Prepare failed (s.stored empty) is skipped.
base::Error MergeTable(orm::Tx& tx, ImportContext& cx, StoredRows& stored, Staged& s, bool direct);

}  // namespace configdata
