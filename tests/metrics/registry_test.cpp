// The metrics registry and its Prometheus text.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/metrics/registry.h"

namespace metrics {
namespace {

TEST(Registry, RendersEveryKind) {
  Registry r;
  auto& requests = r.AddCounter("app_requests_total", "Requests.\nBy route.", {"route", "status"});
  // Equal label values lead to the same series, so 1 and 2 add up to 3 in one output line.
  requests.WithLabels({"/v1/config/{table}", "200"}).Inc();
  requests.WithLabels({"/v1/config/{table}", "200"}).Inc(2);
  // The quote, backslash and line feed must come out escaped, or this value would break the line
  // format.
  requests.WithLabels({"a\"b\\c\nd", "404"}).Inc();
  requests.WithLabels({"x"}).Inc(-5);  // counters never go down; a missing label is empty
  r.AddGauge("app_watchers", "Watchers.").WithLabels({}).Set(12.5);
  auto& latency = r.AddHistogram("app_seconds", "Latency.", {"route"}, {0.1, 1});
  // Buckets are cumulative: 0.05 counts from 0.1 up, 0.5 from 1 up, and 7 only in +Inf, which
  // gives 1, 2, 3. Numbers carry up to 17 significant digits, hence 0.10000000000000001.
  latency.WithLabels({"/r"}).Observe(0.05);
  latency.WithLabels({"/r"}).Observe(0.5);
  latency.WithLabels({"/r"}).Observe(7);
  r.AddGaugeFunction("app_age_seconds", "Age.", [] { return 3.0; });
  // Adding a name again returns the existing family and keeps its first help text.
  EXPECT_EQ(&r.AddCounter("app_requests_total", "again", {"route", "status"}), &requests);
  EXPECT_EQ(r.Render(),
            "# HELP app_requests_total Requests.\\nBy route.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/v1/config/{table}\",status=\"200\"} 3\n"
            "app_requests_total{route=\"a\\\"b\\\\c\\nd\",status=\"404\"} 1\n"
            "app_requests_total{route=\"x\",status=\"\"} 0\n"
            "# HELP app_watchers Watchers.\n"
            "# TYPE app_watchers gauge\n"
            "app_watchers 12.5\n"
            "# HELP app_seconds Latency.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{route=\"/r\",le=\"0.10000000000000001\"} 1\n"
            "app_seconds_bucket{route=\"/r\",le=\"1\"} 2\n"
            "app_seconds_bucket{route=\"/r\",le=\"+Inf\"} 3\n"
            "app_seconds_sum{route=\"/r\"} 7.5499999999999998\n"
            "app_seconds_count{route=\"/r\"} 3\n"
            "# HELP app_age_seconds Age.\n"
            "# TYPE app_age_seconds gauge\n"
            "app_age_seconds 3\n");
}

TEST(Registry, SeriesAreBoundedAndCountedFromManyThreads) {
  Registry r;
  auto& c = r.AddCounter("c_total", "C.", {"k"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      // The ranges do not overlap, so 20000 different values are used. 10000 of them keep a series
      // of their own and the rest share "other". Which values end up there depends on thread
      // timing, but their number does not; a lost increment there would lower the total.
      for (int i = 0; i < 5000; ++i) c.WithLabels({std::to_string(t * 5000 + i)}).Inc();
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = r.Render();
  EXPECT_NE(text.find("c_total{k=\"other\"} 10000"), std::string::npos);
}

}  // namespace
}  // namespace metrics
