/*
 * Builds PostgreSQL statements from a table schema and reduces type names to one spelling.
 * CreateStatements drives the building: it emits the table, then the indexes, then the column
 * comments, using the smaller builders, which pass names through QuoteIdent and comment text
 * through QuoteLiteral. CanonicalType stands apart from that path: no builder here calls it, so
 * column types reach the statements as the schema spells them.
 */
#include "platform/orm/ddl.h"

#include <cctype>
#include <cstdio>

namespace orm {
namespace {

// A run of blanks is only remembered, then written as one before the next visible character, so
// blanks at either end vanish: "  Double   PRECISION " gives "double precision".
std::string LowerSingleBlanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// "numeric ( 6 , 2 )" -> base "numeric", args "6,2" (blanks dropped); false without "(".
bool SplitArgs(const std::string& t, std::string* base, std::string* args) {
  size_t open = t.find('(');
  // Finding "(" means t is not empty, so back() is valid. Text after the ")" gives false, so
  // "timestamp(3) with time zone" is not split.
  if (open == std::string::npos || t.back() != ')') return false;
  *base = t.substr(0, open);
  while (!base->empty() && base->back() == ' ') base->pop_back();
  args->clear();
  for (char c : t.substr(open + 1, t.size() - open - 2)) {
    if (c != ' ') args->push_back(c);
  }
  return true;
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  bool escaped = false;
  for (char c : text) {
    // One such character puts the whole literal in the E form, so this pass must finish before
    // anything is written. A line feed between a and b then gives E'a\x0ab'.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) escaped = true;
  }
  std::string out = escaped ? "E'" : "'";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up don't compare as control characters where char is
    // signed; UTF-8 text is copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'') {
      out += "''";
    } else if (escaped && c == '\\') {
      out += "\\\\";
    } else if (escaped && (u < 0x20 || u == 0x7f)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string CanonicalType(std::string_view type) {
  std::string t = LowerSingleBlanks(type);
  // Arrays recurse on their element type: "varchar(20)[]" gives "character varying(20)[]". A bare
  // "[]" has no element and is not treated as an array.
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) {
    std::string element = t.substr(0, t.size() - 2);
    while (!element.empty() && element.back() == ' ') element.pop_back();
    return CanonicalType(element) + "[]";
  }
  std::string base, args;
  if (SplitArgs(t, &base, &args)) {
    if (base == "varchar" || base == "character varying") return "character varying(" + args + ")";
    if (base == "char" || base == "character" || base == "bpchar") return "character(" + args + ")";
    if (base == "decimal" || base == "numeric") {
      // PostgreSQL takes a precision alone as scale 0, so "decimal(6)" and "numeric(6,0)" must
      // both give "numeric(6,0)".
      return "numeric(" + (args.find(',') == std::string::npos ? args + ",0" : args) + ")";
    }
    if (base == "timestamptz") return "timestamp(" + args + ") with time zone";
    return base + "(" + args + ")";
  }
  // Compared with the whole text, so only names without arguments match. The serial names map to
  // integer types because PostgreSQL stores such columns as integers with a sequence default.
  static const struct {
    const char* alias;
    const char* name;
  } kAliases[] = {
      {"int", "integer"},          {"int4", "integer"},       {"serial", "integer"},
      {"serial4", "integer"},      {"int2", "smallint"},      {"smallserial", "smallint"},
      {"serial2", "smallint"},     {"int8", "bigint"},        {"bigserial", "bigint"},
      {"serial8", "bigint"},       {"varchar", "character varying"},
      {"char", "character(1)"},    {"character", "character(1)"},
      {"decimal", "numeric"},      {"bool", "boolean"},       {"float8", "double precision"},
      {"float", "double precision"}, {"float4", "real"},
      {"timestamptz", "timestamp with time zone"},
      {"timestamp", "timestamp without time zone"},
      {"timetz", "time with time zone"}, {"time", "time without time zone"},
  };
  for (const auto& a : kAliases) {
    if (t == a.alias) return a.name;
  }
  return t;
}

std::string ColumnDefinition(const Column& column) {
  // Unlike the name, the type and the default go in as raw SQL, so both must already be valid
  // there.
  std::string out = QuoteIdent(column.name) + " " + column.type;
  if (column.notNull) out += " NOT NULL";
  if (column.defaultSQL) out += " DEFAULT " + *column.defaultSQL;
  if (column.unique) out += " UNIQUE";
  return out;
}

std::string CreateIndexStatement(const std::string& table, const Index& index) {
  std::string out = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  out += QuoteIdent(index.name) + " ON " + QuoteIdent(table) + " (";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteIdent(index.columns[i]);
  }
  return out + ")";
}

std::string CommentStatement(const std::string& table, const Column& column) {
  return "COMMENT ON COLUMN " + QuoteIdent(table) + "." + QuoteIdent(column.name) + " IS " +
         QuoteLiteral(column.comment.value_or(""));
}

std::vector<std::string> CreateStatements(const TableSchema& schema) {
  std::vector<std::string> out;
  std::string create = "CREATE TABLE " + QuoteIdent(schema.table) + " (";
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (i > 0) create += ", ";
    create += ColumnDefinition(schema.columns[i]);
  }
  if (!schema.primaryKey.empty()) {
    create += ", PRIMARY KEY (";
    for (size_t i = 0; i < schema.primaryKey.size(); ++i) {
      if (i > 0) create += ", ";
      create += QuoteIdent(schema.primaryKey[i]);
    }
    create += ")";
  }
  // The table must come first because the later statements refer to it. It has no IF NOT EXISTS,
  // so PostgreSQL rejects it when the table is already there.
  out.push_back(create + ")");
  for (const Index& index : schema.indexes) out.push_back(CreateIndexStatement(schema.table, index));
  for (const Column& column : schema.columns) {
    if (column.comment) out.push_back(CommentStatement(schema.table, column));
  }
  return out;
}

}  // namespace orm
