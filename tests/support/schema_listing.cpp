/*
 * Reads the catalog of the schema public with three queries, for columns, indexes and constraints,
 * and files each result line under its table. Every query yields the table name first and the text
 * second, so one loop serves them all, and the fixed ORDER BY lets listings of two databases be
 * compared line by line.
 */
#include "tests/support/schema_listing.h"

namespace testsupport {

base::Result<SchemaListing> ListSchema(orm::DB& db) {
  SchemaListing out;
  // pg_get_expr prints timestamptz constants in the session's time zone, so the zone is fixed
  // before the queries run.
  if (base::Error err = db.Exec({"SET TIME ZONE 'UTC'", "listing time zone"})) return err;
  const char* queries[] = {
      "SELECT c.relname, c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
      "CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END || "
      "coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') || "
      "coalesce(' -- ' || col_description(c.oid, a.attnum), '') "
      "FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
      "WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' ORDER BY c.relname, a.attnum",
      "SELECT tablename, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY tablename, indexname",
      "SELECT c.relname, c.relname || ' ' || conname || ' ' || pg_get_constraintdef(k.oid) "
      "FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
      "WHERE k.connamespace = 'public'::regnamespace ORDER BY 2",
  };
  for (const char* q : queries) {
    auto rows = db.Rows({q, "schema listing"});
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) out[r[0].value_or("NULL")].push_back(r[1].value_or("NULL"));
  }
  return out;
}

}  // namespace testsupport
