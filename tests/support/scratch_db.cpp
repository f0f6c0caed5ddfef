/*
 * Creates a uniquely named database through an administrative connection and drops it when the
 * owning object dies. admin_ keeps the server's original fields, since a database cannot be
 * dropped over a connection to itself, while fields_ is a copy whose dbname points at the new one.
 * A non-empty name_ marks ownership, and the destructor does nothing without it.
 */
#include "tests/support/scratch_db.h"

#include <atomic>
#include <random>

#include <unistd.h>

#include "tests/support/subprocess.h"

namespace testsupport {
namespace {

std::string ConnInfoOf(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += k + "=" + v + " ";
  return out;
}

base::Error AdminExec(const std::map<std::string, std::string>& admin, const std::string& sql) {
  auto db = orm::DB::Open(ConnInfoOf(admin), {});
  if (!db.ok()) return db.error();
  return (*db)->Exec({sql, "scratch database"});
}

}  // namespace

std::optional<ScratchDatabase> ScratchDatabase::Create(const std::string& options) {
  auto fields = PgTestFields();
  if (!fields) return std::nullopt;
  static std::atomic<int> counter{0};
  std::random_device rd;
  ScratchDatabase db;
  db.admin_ = *fields;
  // The process id separates concurrent processes, the counter calls within one process, and the
  // random part makes a clash with leftovers of a reused id unlikely.
  db.name_ = "kwil_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
  db.fields_ = *fields;
  db.fields_["dbname"] = db.name_;
  if (base::Error err = AdminExec(db.admin_, "CREATE DATABASE \"" + db.name_ + "\" " + options)) {
    std::fprintf(stderr, "create scratch database: %s\n", err.Message().c_str());
    // db still carries its name here, so its destructor issues a drop too; IF EXISTS covers the
    // case that nothing was created.
    return std::nullopt;
  }
  return db;
}

ScratchDatabase::ScratchDatabase(ScratchDatabase&& o) noexcept
    : name_(std::move(o.name_)), fields_(std::move(o.fields_)), admin_(std::move(o.admin_)) {
  // A moved-from string may keep its text; clearing it leaves the drop to the new owner alone.
  o.name_.clear();
}

ScratchDatabase& ScratchDatabase::operator=(ScratchDatabase&& o) noexcept {
  // Swapping hands the database held so far to o, whose destructor drops it.
  std::swap(name_, o.name_);
  std::swap(fields_, o.fields_);
  std::swap(admin_, o.admin_);
  return *this;
}

ScratchDatabase::~ScratchDatabase() {
  if (name_.empty()) return;
  (void)AdminExec(admin_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
}

std::string ScratchDatabase::ConnInfo() const { return ConnInfoOf(fields_); }

std::string ScratchDatabase::ConfigYaml() const {
  const auto& f = fields_;
  return "database:\n  default:\n    type: pgsql\n    host: " + f.at("host") + "\n    port: " + f.at("port") +
         "\n    user: " + f.at("user") + "\n    pass: \"" + f.at("password") + "\"\n    name: " + f.at("dbname") +
         "\n";
}

std::shared_ptr<orm::DB> ScratchDatabase::Connect() const {
  auto db = orm::DB::Open(ConnInfo(), {});
  if (!db.ok()) {
    std::fprintf(stderr, "connect to scratch database: %s\n", db.error().Message().c_str());
    return nullptr;
  }
  return *db;
}

}  // namespace testsupport
