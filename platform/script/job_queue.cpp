#include "platform/script/job_queue.h"

namespace script {

JobQueue::JobQueue(JSContext* cx) : cx_(cx), jobs_(cx) { JS::SetJobQueue(cx, this); }

JobQueue::~JobQueue() { JS::SetJobQueue(cx_, nullptr); }

JobQueue::Frame JobQueue::Enter() {
  Frame outer{floor_, next_};
  floor_ = next_ = jobs_.length();
  return outer;
}

void JobQueue::Leave(const Frame& outer) {
  jobs_.shrinkBy(jobs_.length() - floor_);
  floor_ = outer.floor;
  next_ = outer.next;
  if (jobs_.empty()) jobs_.clearAndFree();  // a long chain of jobs keeps no storage
}

bool JobQueue::Run(JSContext* cx, bool (*keep_going)(JSContext*)) {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  while (next_ < jobs_.length()) {
    if (!keep_going(cx)) return false;
    if (next_ - floor_ >= 4096 && (next_ - floor_) * 2 >= jobs_.length() - floor_) {
      // A long chain of jobs: drop the ones of this frame that have run, so the queue stays
      // small. The frames below are left as they are.
      jobs_.erase(jobs_.begin() + floor_, jobs_.begin() + next_);
      next_ = floor_;
    }
    job = jobs_[next_];
    jobs_[next_++].set(nullptr);
    JSAutoRealm realm(cx, job);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
    }
  }
  return true;
}

JSObject* JobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool JobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                 JS::HandleObject) {
  if (!jobs_.append(job)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

// Only the debugger drains the queue through the engine, and no debugger is ever attached.
void JobQueue::runJobs(JSContext*) {}

bool JobQueue::empty() const { return next_ >= jobs_.length(); }

js::UniquePtr<JS::JobQueue::SavedJobQueue> JobQueue::saveJobQueue(JSContext* cx) {
  JS_ReportOutOfMemory(cx);  // no debugger, so never asked
  return nullptr;
}

}  // namespace script
