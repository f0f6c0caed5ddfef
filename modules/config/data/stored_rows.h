// The stored rows an import compares with, read by a session and a thread of their own while
// the import merges and writes on its main session.
//
// The thread holds one read-only transaction (REPEATABLE READ: one snapshot for every table)
// from construction to Finish, and runs the queries asked of it one after another, streaming
// each one's rows from the server (COPY) into a queue of a few batches. So the server sends
// while the import parses its file, and memory stays bounded however many rows a table has.
//
// Thread-safety: the methods are called from one thread (the import's); the reading thread is
// this class's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace configdata {

class StoredRows {
 public:
  // Starts the thread; its transaction runs `settings` first. In an apply, construct it once
  // the tables are locked, so that its snapshot holds what the apply will change.
  StoredRows(std::shared_ptr<orm::DB> db, std::vector<std::string> settings);
  ~StoredRows();
  StoredRows(const StoredRows&) = delete;
  StoredRows& operator=(const StoredRows&) = delete;

  // Starts handing out the rows of `select`, in its order, each in COPY's text form split into
  // fields (nothing: NULL). Ends the rows of an earlier query first.
  void Open(const orm::Query& select);
  // The current row; nullptr after the last; the error when the session failed.
  base::Result<const orm::Row*> Peek();
  void Pop() { ++at_; }
  // Ends the current query; what is left of its rows is read and dropped.
  void Close();
  // Ends the transaction and the thread; the session's failure, if any.
  base::Error Finish();

 private:
  struct Batch {
    std::vector<orm::Row> rows;  // the first `count` hold rows; the rest are kept for their room
    size_t count = 0;
    bool last = false;  // the query's last batch
    base::Error error;  // with `last`: why the query ended early
  };

  void Read();
  // An empty batch, made from a spare one when there is one.
  Batch Fresh();
  // Gives `batch` back for its room (the fields' strings keep their capacity).
  void Spare(Batch&& batch);
  // Queues `batch`, waiting for room unless `force`; false when the query was closed meanwhile.
  bool Push(Batch batch, bool force);

  std::shared_ptr<orm::DB> db_;
  std::vector<std::string> settings_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<orm::Query> requests_;
  std::deque<Batch> ready_;
  std::vector<Batch> spare_;  // batches handed out and given back, to be filled again
  bool closing_ = false;   // the current query's rows are no longer wanted
  bool finishing_ = false;
  bool ended_ = false;     // the thread's transaction is over
  base::Error failure_;    // why it ended, if it failed

  // The importing thread's own.
  Batch current_;
  size_t at_ = 0;
  bool open_ = false;

  std::thread thread_;
};

}  // namespace configdata
