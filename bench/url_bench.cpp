// Parse throughput on the URL Standard's conformance inputs (items/s = URLs/s).
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

// Conformance cases are split by whether they carry a base. Entries that are not objects are
// skipped.
struct Inputs {
  std::vector<std::string> absolute;  // cases without a base
  std::vector<std::pair<std::string, std::string>> relative;  // base, input
};

const Inputs& inputs() {
  // Loaded once, on first use, so reading and parsing the JSON file stay outside the timing of
  // every benchmark.
  static const Inputs loaded = [] {
    Inputs in;
    std::ifstream file(std::string(TOLVEN_SOURCE_DIR) + "/tests/url/data/urltestdata.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    for (const auto& c : nlohmann::json::parse(text.str())) {
      if (!c.is_object()) continue;
      // A null base marks a case as absolute.
      if (c["base"].is_null()) {
        in.absolute.push_back(c["input"]);
      } else {
        in.relative.emplace_back(c["base"], c["input"]);
      }
    }
    return in;
  }();
  return loaded;
}

void ParseAbsolute(benchmark::State& state) {
  const auto& urls = inputs().absolute;
  for (auto _ : state) {
    for (const auto& u : urls) benchmark::DoNotOptimize(url::parse(u));
  }
  // Each URL counts as one item whether or not it parses, so items/s is URLs per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(ParseAbsolute);

void ParseAgainstBase(benchmark::State& state) {
  // Bases are parsed once, before timing. A case whose base fails to parse is dropped, so only the
  // relative input is timed.
  std::vector<std::pair<url::Url, std::string>> cases;
  for (const auto& [base, input] : inputs().relative) {
    auto parsed = url::parse(base);
    if (parsed) cases.emplace_back(parsed.value(), input);
  }
  for (auto _ : state) {
    for (const auto& [base, input] : cases) benchmark::DoNotOptimize(url::parse(input, &base));
  }
  // Uses cases.size() rather than the loaded count, so dropped cases are not counted.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cases.size()));
}
BENCHMARK(ParseAgainstBase);

// The shape the app parses most: an https API address with a query.
void ParseTypicalHttps(benchmark::State& state) {
  // One fixed address is timed alone, so each iteration is exactly one parse.
  const std::string address = "https://api.example.com/api/platform/portal/products/42/model?size=large&v=3";
  for (auto _ : state) benchmark::DoNotOptimize(url::parse(address));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseTypicalHttps);

}  // namespace

BENCHMARK_MAIN();
