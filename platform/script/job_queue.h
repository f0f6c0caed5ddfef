// The promise job queue of a thread's engine context.
//
// `then` callbacks and `await` continuations are jobs the engine hands to its embedding. The
// queue keeps them in order until the runner drains it (Run) inside the call that made them;
// a call never leaves jobs behind for the next one.
//
// Calls nest (a hook call made from inside a callback of another), so the queue is a stack of
// frames, one per call: Enter() opens the frame of a new call, whose Run() sees only the jobs
// queued since, and Leave() drops what is left of them and gives the outer call its own
// pending jobs back, untouched.
//
// Thread-safety: one queue per context, used only on the context's thread.
#pragma once
#include <cstddef>

#include "platform/script/jsapi_includes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/GCVector.h>
#include <js/Promise.h>
#pragma GCC diagnostic pop

namespace script {

class JobQueue final : public JS::JobQueue {
 public:
  // Where the frame of a call begins, and how far its jobs had run; from Enter() for Leave().
  struct Frame {
    size_t floor = 0;
    size_t next = 0;
  };

  // Installs itself as the queue of `cx`; destroy before the context.
  explicit JobQueue(JSContext* cx);
  ~JobQueue() override;

  // Opens the frame of a new call, on top of the current one.
  Frame Enter();
  // Drops the jobs of the current frame and goes back to the frame `outer` (what Enter gave).
  void Leave(const Frame& outer);

  // Runs the current frame's jobs, including those they queue, in order. `keep_going` is
  // asked before each job; false leaves the rest queued. A job that ends with a catchable
  // exception (the engine turns a callback's exception into a rejection, so this is rare) is
  // dropped and the next job runs. Returns false when a job ended with an uncatchable failure
  // (out of memory, a stopped script) or keep_going said no: the caller ends the call.
  bool Run(JSContext* cx, bool (*keep_going)(JSContext*));

  // JS::JobQueue.
  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocation_site, JS::HandleObject incumbent_global) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override;

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

  JSContext* cx_;
  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
  size_t floor_ = 0;  // the current frame holds jobs_[floor_, ...)
  size_t next_ = 0;   // jobs_[floor_, next_) have run
};

}  // namespace script
