// SQL text for schemas: quoting, type names, and the statements that create a table.
//
// Every identifier is written double-quoted and every literal escaped, so names such as
// createTime keep their case and reserved words (desc, key, limit, type) serve as column names.
// Statements are single lines without a closing ";". Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/schema.h"

namespace orm {

// "name" with inner double quotes doubled.
std::string QuoteIdent(std::string_view name);
// 'text' with inner single quotes doubled; E'...' with backslash escapes when the text holds
// a backslash or a control character (so a statement stays one line and reads the same
// whatever standard_conforming_strings says).
std::string QuoteLiteral(std::string_view text);

// A type as PostgreSQL's format_type names it: int -> integer, varchar(255) -> character
// varying(255), decimal(6,2) -> numeric(6,2), timestamptz -> timestamp with time zone,
// int[] -> integer[], bigserial -> bigint. Unknown types come back in lower case with single
// blanks.
std::string CanonicalType(std::string_view type);

// "name" type [NOT NULL] [DEFAULT expr] [UNIQUE]
std::string ColumnDefinition(const Column& column);

// CREATE TABLE with the primary key, then CREATE [UNIQUE] INDEX IF NOT EXISTS per index, then
// COMMENT ON COLUMN per commented column, in column order.
std::vector<std::string> CreateStatements(const TableSchema& schema);

// CREATE [UNIQUE] INDEX IF NOT EXISTS "name" ON "table" ("c1", ...)
std::string CreateIndexStatement(const std::string& table, const Index& index);
// COMMENT ON COLUMN "table"."column" IS 'text'
std::string CommentStatement(const std::string& table, const Column& column);

}  // namespace orm
