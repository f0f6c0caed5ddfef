// The tables of a database as the catalog describes them, table by table, for comparing two
// databases (a migrated one with a reference): each column in order with its type,
// nullability, default and comment; each index with its definition; each constraint with its
// definition. Time defaults read in UTC.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/orm/db.h"

namespace testsupport {

// Table name -> its lines, for every table of the schema "public"; the error of the first
// catalog query that fails. Sets the session's time zone to UTC.
using SchemaListing = std::map<std::string, std::vector<std::string>>;
base::Result<SchemaListing> ListSchema(orm::DB& db);

}  // namespace testsupport
