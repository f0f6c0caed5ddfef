// kwil::GormDBS: the database connection of each group, by group name.
//
// Created empty by step A (kwil.h), filled by the persistence core (persistence.h) during
// start-up, on the start-up thread (the map has no lock); read afterwards. Handles are never
// closed.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace orm {
class DB;
}

namespace kwil {

extern std::map<std::string, std::shared_ptr<orm::DB>> GormDBS;

}  // namespace kwil
