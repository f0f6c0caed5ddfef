// Metrics: counters, gauges and histograms with labels, rendered in the Prometheus text
// exposition format (version 0.0.4) for a /metrics route.
//
// A Registry owns metric families; a family has a name, a help text, label names and one series
// per distinct tuple of label values. Families live as long as their Registry; the references
// Add* and WithLabels return stay valid as long as the Registry does. Label values are
// whatever the caller passes (escaped when rendered): callers keep their number bounded (a
// route's pattern, never a raw path). A family holds at most kMaxSeries series; past that,
// WithLabels returns one shared overflow series whose label values are all "other".
//
// Thread-safety: everything may be used from any thread. Inc/Set/Observe are lock-free atomics;
// WithLabels takes a reader lock (a writer lock only to add a series); Render takes the
// reader locks and sees each value at some moment during the call.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr size_t kMaxSeries = 10000;

// A value that only goes up.
class Counter {
 public:
  void Inc(double by = 1);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double by);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending), with their sum.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  // Cumulative count per bound, then the total count (the +Inf bucket).
  std::vector<uint64_t> CumulativeCounts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, plus +Inf
  std::atomic<double> sum_{0};
};

// Bucket bounds of request latencies, in seconds: 1 ms to 10 s.
std::vector<double> LatencyBuckets();

// One family of series of type T (Counter, Gauge or Histogram).
template <class T>
class Family {
 public:
  // The series for these label values (as many as the family has label names; missing ones
  // are empty, extra ones ignored). Created on first use.
  T& WithLabels(std::initializer_list<std::string_view> values);
  T& WithLabels(const std::vector<std::string>& values);

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds);
  T& Get(std::vector<std::string> key);
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;  // histograms only
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new family. Names are [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*; a
  // name already registered returns the existing family when its type matches (else the
  // process has a programming error: it aborts with a message).
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds);
  // A gauge whose value is read at render time (a snapshot's age, a queue's length). `read`
  // runs on the rendering thread and must be cheap and thread-safe.
  void AddGaugeFunction(std::string name, std::string help, std::function<double()> read);

  // Every family in registration order, in the text exposition format.
  std::string Render() const;
  // The Content-Type of Render's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Entry;
  Entry& Add(std::string name, int type);
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace metrics
