/*
 * Keeps named metrics and renders them in the Prometheus text format. Registration finds or
 * creates an Entry by name and hands back its Family, which maps label values to a series created
 * on first use. The series hold atomics, so Inc, Add and Observe take no lock. Render holds the
 * registry lock and then each family's lock, both shared, so updates carry on while it reads. A
 * bad name, label, type or bucket list aborts the process.
 */
#include "platform/metrics/registry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace metrics {
namespace {

enum Type { kCounter, kGauge, kHistogram, kGaugeFunction };

// Metric names may hold ':' (colonOK), label names may not. A digit passes only after the first
// character: "p99" is valid, "9p" is not.
bool ValidName(std::string_view name, bool colonOK) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonOK && c == ':') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void Misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // The 1e15 limit keeps the cast within the range of long long; 5.0 prints as "5".
    out += std::to_string(static_cast<long long>(v));
  } else {
    char buf[32];
    // 17 significant digits are enough to read back the same double, so 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
  }
}

// `quotes` is set for label values, which stand between double quotes; in help text a quote stays
// as it is.
void AppendEscaped(std::string& out, std::string_view v, bool quotes) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// {a="x",b="y"} with an extra label (le) when given; nothing for no labels at all.
void AppendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out += '{';
  // Needs a value for each name; Family::Get ensures this by resizing keys to the label count.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    out += extraName;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void AddAtomic(std::atomic<double>& a, double by) {
  double old = a.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the sum is computed again from the current value and no
  // concurrent addition is lost.
  while (!a.compare_exchange_weak(old, old + by, std::memory_order_relaxed)) {
  }
}

}  // namespace

void Counter::Inc(double by) {
  // Zero, negative and NaN amounts are ignored, so Inc never lowers the counter.
  if (by > 0) AddAtomic(value_, by);
}

void Gauge::Add(double by) { AddAtomic(value_, by); }

// The extra slot counts values above the last bound, the +Inf bucket.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // Bounds are inclusive upper limits. With LatencyBuckets, 0.005 goes to slot 2, 0.006 to slot 3
  // and 11 to the last slot, 13.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AddAtomic(sum_, v);
}

// Slots are stored separately and summed only here: 2, 0, 3 becomes 2, 2, 5. The last element is
// thus the total number of observations.
std::vector<uint64_t> Histogram::CumulativeCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

std::vector<double> LatencyBuckets() { return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

template <class T>
Family<T>::Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), bounds_(std::move(bounds)) {}

template <class T>
T& Family<T>::Get(std::vector<std::string> key) {
  // Missing label values become empty strings and surplus ones are dropped.
  key.resize(labels_.size());
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have created the series between the two locks, so look again before
  // inserting.
  if (auto it = series_.find(key); it != series_.end()) return *it->second;
  // Once the family is full, new label combinations share one series with "other" for every label.
  // Existing ones are still found above, so the map holds at most kMaxSeries + 1 series.
  if (series_.size() >= kMaxSeries) key.assign(labels_.size(), "other");
  auto& slot = series_[key];
  // The slot is already filled when the shared "other" series exists; otherwise operator[] has
  // just inserted a null one.
  if (!slot) {
    if constexpr (std::is_same_v<T, Histogram>) {
      slot = std::make_unique<T>(bounds_);
    } else {
      slot = std::make_unique<T>();
    }
  }
  return *slot;
}

template <class T>
T& Family<T>::WithLabels(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(values.size());
  for (std::string_view v : values) key.emplace_back(v);
  return Get(std::move(key));
}

template <class T>
T& Family<T>::WithLabels(const std::vector<std::string>& values) {
  return Get(values);
}

// The member templates are defined in this source file, so the types other files use must be
// instantiated here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// `type` decides which part is in use: one of the three family pointers, or `help` and `read` for
// a gauge function.
struct Registry::Entry {
  std::string name;
  int type = kCounter;
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  std::string help;
  std::function<double()> read;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// The caller must hold mu_ exclusively. The same name and type returns the existing entry. Entries
// are held by pointer, so the reference stays valid when the vector grows.
Registry::Entry& Registry::Add(std::string name, int type) {
  if (!ValidName(name, true)) Misuse("invalid metric name \"" + name + "\"");
  for (auto& e : entries_) {
    if (e->name != name) continue;
    if (e->type != type) Misuse("metric \"" + name + "\" registered twice with different types");
    return *e;
  }
  entries_.push_back(std::make_unique<Entry>());
  entries_.back()->name = std::move(name);
  entries_.back()->type = type;
  return *entries_.back();
}

static void CheckLabels(const std::string& name, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    // "le" is reserved for the bucket label that Render adds to histograms.
    if (!ValidName(l, false) || l == "le") Misuse("metric \"" + name + "\": invalid label name \"" + l + "\"");
  }
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  CheckLabels(name, labels);
  std::unique_lock lock(mu_);
  Entry& e = Add(name, kCounter);
  // Registering the name again returns the first family; the new help and labels are then ignored.
  // Gauges and histograms work the same way.
  if (!e.counters) e.counters.reset(new Family<Counter>(name, std::move(help), std::move(labels), {}));
  return *e.counters;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  CheckLabels(name, labels);
  std::unique_lock lock(mu_);
  Entry& e = Add(name, kGauge);
  if (!e.gauges) e.gauges.reset(new Family<Gauge>(name, std::move(help), std::move(labels), {}));
  return *e.gauges;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  CheckLabels(name, labels);
  for (size_t i = 1; i < bounds.size(); ++i) {
    // Negating the comparison also rejects equal neighbours and a NaN beside another bound.
    if (!(bounds[i - 1] < bounds[i])) Misuse("metric \"" + name + "\": bucket bounds not ascending");
  }
  std::unique_lock lock(mu_);
  Entry& e = Add(name, kHistogram);
  if (!e.histograms) {
    e.histograms.reset(new Family<Histogram>(name, std::move(help), std::move(labels), std::move(bounds)));
  }
  return *e.histograms;
}

void Registry::AddGaugeFunction(std::string name, std::string help, std::function<double()> read) {
  std::unique_lock lock(mu_);
  Entry& e = Add(name, kGaugeFunction);
  // Unlike the families, a repeated registration replaces the help and the function.
  e.help = std::move(help);
  e.read = std::move(read);
}

std::string Registry::Render() const {
  std::string out;
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e->type == kGaugeFunction) {
      out += "# HELP " + e->name + " ";
      AppendEscaped(out, e->help, false);
      out += "\n# TYPE " + e->name + " gauge\n" + e->name + " ";
      // The function runs under the registry lock, so it must not register metrics here: that
      // would wait for the same lock.
      AppendNumber(out, e->read());
      out += '\n';
    } else if (e->type == kCounter || e->type == kGauge) {
      const bool counter = e->type == kCounter;
      auto render = [&](const auto& family) {
        out += "# HELP " + family.name_ + " ";
        AppendEscaped(out, family.help_, false);
        out += "\n# TYPE " + family.name_ + (counter ? " counter\n" : " gauge\n");
        // Keeps Get from inserting a series during the iteration.
        std::shared_lock series(family.mu_);
        for (const auto& [key, s] : family.series_) {
          out += family.name_;
          AppendLabels(out, family.labels_, key);
          out += ' ';
          AppendNumber(out, s->Value());
          out += '\n';
        }
      };
      if (counter) {
        render(*e->counters);
      } else {
        render(*e->gauges);
      }
    } else {
      const auto& family = *e->histograms;
      out += "# HELP " + family.name_ + " ";
      AppendEscaped(out, family.help_, false);
      out += "\n# TYPE " + family.name_ + " histogram\n";
      std::shared_lock series(family.mu_);
      for (const auto& [key, h] : family.series_) {
        // One snapshot serves the buckets and _count, so the +Inf bucket and the count agree even
        // while observations arrive.
        const auto counts = h->CumulativeCounts();
        for (size_t i = 0; i <= family.bounds_.size(); ++i) {
          std::string le;
          if (i < family.bounds_.size()) {
            AppendNumber(le, family.bounds_[i]);
          } else {
            le = "+Inf";
          }
          out += family.name_ + "_bucket";
          AppendLabels(out, family.labels_, key, "le", le);
          out += ' ' + std::to_string(counts[i]) + '\n';
        }
        out += family.name_ + "_sum";
        AppendLabels(out, family.labels_, key);
        out += ' ';
        AppendNumber(out, h->Sum());
        out += '\n' + family.name_ + "_count";
        AppendLabels(out, family.labels_, key);
        out += ' ' + std::to_string(counts.back()) + '\n';
      }
    }
  }
  return out;
}

}  // namespace metrics
