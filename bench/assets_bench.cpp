// Serving every embedded asset against decoding the same Brotli streams alone. The difference
// is what serving adds: the key lookup, the 4,096-byte steps, content typing and the answer.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/assets.h"
#include "app/context.h"

namespace {

// The context is built once, on the first call, and kept for the process, so building it never
// falls inside the timed loop of ServeEveryAsset.
const tolven_studio_lib::AppContext& ctx() {
  static auto c = tolven_studio_lib::build_context();
  return *c;
}

// Decodes one whole Brotli stream into out and returns the decoded size, or 0 when the stream
// fails or ends short. The buffer starts at the larger of the input size and 4,096 bytes and
// doubles whenever the decoder fills it. For example, a 3,000-byte stream that decodes to 10,000
// bytes grows 4,096, then 8,192, then 16,384. out keeps that full size, so callers must use the
// returned count, not out.size().
size_t decode_alone(std::string_view compressed, std::string& out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  out.resize(std::max<size_t>(compressed.size(), 4096));
  size_t used = 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  BrotliDecoderResult r;
  do {
    if (used == out.size()) out.resize(out.size() * 2);
    size_t avail_out = out.size() - used;
    // Recomputed on each pass because the resize above can move the string's storage.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
    // Measured against the current size, read after any resize, so used counts every byte decoded
    // so far.
    used = out.size() - avail_out;
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  return r == BROTLI_DECODER_RESULT_SUCCESS ? used : 0;
}

void ServeEveryAsset(benchmark::State& state) {
  // The addresses are built before the timed loop, so string building is not measured. Each is the
  // app origin followed by the asset's key.
  std::vector<std::string> uris;
  for (const tolven_studio_lib::Asset& a : tolven_studio_lib::embedded_assets())
    uris.push_back(ctx().shell.app_origin() + std::string(a.key));
  // Summed over all iterations, so SetBytesProcessed reports served body bytes per second.
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& uri : uris) {
      auto answer = tolven_studio_lib::assets::serve(ctx(), uri);
      bytes += int64_t(answer.body.size());
      benchmark::DoNotOptimize(answer.body.data());
    }
  }
  state.SetBytesProcessed(bytes);
}

// Uses the same assets and the same byte accounting as ServeEveryAsset, so their per-iteration
// times compare directly. A failed stream adds 0 bytes.
void DecodeEveryAssetAlone(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const tolven_studio_lib::Asset& a : tolven_studio_lib::embedded_assets()) {
      std::string out;  // a fresh buffer per asset, as each request has
      bytes += int64_t(decode_alone(a.compressed, out));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(ServeEveryAsset)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeEveryAssetAlone)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each benchmark's per-iteration real time and skips aggregate rows such as means from
  // repetitions. A later run under the same name overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) per_iteration_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints only when both benchmarks ran, since a filter may drop one, and only when the decode
  // time is above zero, so there is no division by zero. For example, 12.6 ms against 10.5 ms
  // prints 1.200.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto serve = per_iteration_.find("ServeEveryAsset"), decode = per_iteration_.find("DecodeEveryAssetAlone");
    if (serve != per_iteration_.end() && decode != per_iteration_.end() && decode->second > 0) {
      size_t stored = 0;
      for (const tolven_studio_lib::Asset& a : tolven_studio_lib::embedded_assets()) stored += a.compressed.size();
      std::printf("%zu assets, %zu bytes stored; serve / decode alone = %.3f\n",
                  tolven_studio_lib::embedded_assets().size(), stored, serve->second / decode->second);
    }
  }

 private:
  std::map<std::string, double> per_iteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Replaces the default console reporter. The benchmark flags have already been consumed by
  // Initialize.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
