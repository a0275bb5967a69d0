// Writing and packing the snapshot of a 1024 x 20000 page (about 61 MB as a
// bitmap), each figure against a baseline measured in the same run:
//   bitmap writing  against memcpy of the same bytes into a new buffer,
//   packing         against LZ4_compress_default on the same bitmap,
//   unpacking       against LZ4_decompress_safe.
// Run: build/bench/snapshot_bench   (the ratios are printed at the end)
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/gil/image_view_factory.hpp>
#include <lz4.h>

#include "BitmapWriter.h"
#include "Compressor.h"
#include "SnapshotReader.h"
#include "fastlz.h"

namespace {

using Kuvo::Browser::BitmapWriter;
using Kuvo::Browser::Compressor;

// Each pixel takes three bytes, so the pixel buffer is 3 * 1024 * 20000 = 61,440,000 bytes.
constexpr int kWidth = 1024;
constexpr int kHeight = 20000;

// A mostly white page: every 500 rows a 60-row coloured band with a
// horizontal gradient, a thin grey rule every 50 rows, and lines of
// text-like dark specks (10 rows out of every 25).
const std::vector<unsigned char>& PagePixels() {
  // The static is built once, on the first call, and every benchmark then reads the same pixels.
  static const std::vector<unsigned char> pixels = [] {
    std::vector<unsigned char> rgb(3ul * kWidth * kHeight, 255);
    for (int y = 0; y < kHeight; ++y) {
      unsigned char* row = &rgb[3ul * kWidth * y];
      // Band rows are the first 60 of each 500; for example, y = 1030 gives 1030 % 500 = 30, so
      // that row is in band 2 with green 2 * 37 = 74.
      if (y % 500 < 60) {
        for (int x = 0; x < kWidth; ++x) {
          // Red climbs 0..255 and starts again every 256 columns, while blue runs the other way,
          // so a band row is never uniform.
          row[3 * x] = static_cast<unsigned char>(x & 0xFF);
          // The cast wraps the green value modulo 256; for example, band 7 gives 259, which is
          // stored as 3.
          row[3 * x + 1] = static_cast<unsigned char>((y / 500) * 37);
          row[3 * x + 2] = static_cast<unsigned char>(255 - (x & 0xFF));
        }
      } else if (y % 50 == 0) {
        // The grey rule starts at byte 3 * 40 and covers 944 pixels, leaving a 40-pixel white
        // margin on each side.
        std::memset(row + 3 * 40, 200, 3 * (kWidth - 80));
      } else if (y % 25 >= 10 && y % 25 < 20) {
        // The seed depends only on the row, so the specks come out the same on every run and for
        // every benchmark.
        unsigned seed = static_cast<unsigned>(y / 25) * 2654435761u + static_cast<unsigned>(y % 3);
        for (int x = 40; x < kWidth - 40; ++x) {
          seed = seed * 1103515245u + 12345u;
          // Roughly 3 pixels in 10 become a dark grey speck with a value from 20 to 59.
          if ((seed >> 16) % 10 < 3) {
            std::memset(row + 3 * x, 20 + static_cast<int>((seed >> 8) % 40), 3);
          }
        }
      }
    }
    return rgb;
  }();
  return pixels;
}

// The view wraps the pixel buffer without copying it, with a row stride of 3 * kWidth bytes.
boost::gil::rgb8c_view_t PageView() {
  return boost::gil::interleaved_view(kWidth, kHeight,
                                      reinterpret_cast<const boost::gil::rgb8_pixel_t*>(PagePixels().data()),
                                      3 * kWidth);
}

const std::string& Bitmap() {
  static const std::string bitmap = [] {
    unsigned long length = 0;
    // The writer's call operator returns the buffer and stores its byte count in length; copying
    // it into the string gives the later benchmarks a fixed input.
    const auto data = BitmapWriter<boost::gil::rgb8c_view_t>(PageView())(&length);
    return std::string(data.get(), length);
  }();
  return bitmap;
}

void SetBytes(benchmark::State& state) {
  // Every benchmark reports throughput against the bitmap's size, so the bytes-per-second figures
  // can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bitmap().size()));
}

// The writer must hand out a new buffer each time, so its baseline copies
// the same bytes into a new buffer of the same size.
void BM_MemcpyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    // A new buffer is allocated in every iteration, so the cost of touching fresh memory is
    // counted, as it is for the writer.
    boost::shared_array<char> out(new char[Bitmap().size()]);
    std::memcpy(out.get(), PagePixels().data(), PagePixels().size());
    // DoNotOptimize keeps the compiler from removing the copy as unused.
    benchmark::DoNotOptimize(out.get());
  }
  SetBytes(state);
}

// The same copy into a buffer that is already mapped, for reference.
void BM_MemcpyWarm(benchmark::State& state) {
  // The buffer is allocated once before the loop, so after the first iteration its pages are
  // already mapped.
  std::vector<char> out(Bitmap().size());
  for (auto _ : state) {
    std::memcpy(out.data(), PagePixels().data(), PagePixels().size());
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

void BM_BitmapWriter(benchmark::State& state) {
  const auto view = PageView();
  for (auto _ : state) {
    unsigned long length = 0;
    // Each call builds and returns a new buffer; its allocation is part of the timed work.
    benchmark::DoNotOptimize(BitmapWriter<boost::gil::rgb8c_view_t>(view)(&length));
  }
  SetBytes(state);
}

void BM_Compressor(benchmark::State& state) {
  unsigned long length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Compressor(Bitmap().data(), Bitmap().size())(&length));
  }
  // length holds the packed size from the last iteration; the ratio is the bitmap size divided by
  // that packed size.
  state.counters["ratio"] = static_cast<double>(Bitmap().size()) / static_cast<double>(length);
  SetBytes(state);
}

void BM_Lz4Compress(benchmark::State& state) {
  // LZ4_compressBound gives the worst-case output size, so compression never runs out of room.
  std::vector<char> out(LZ4_compressBound(static_cast<int>(Bitmap().size())));
  int length = 0;
  for (auto _ : state) {
    length = LZ4_compress_default(Bitmap().data(), out.data(), static_cast<int>(Bitmap().size()),
                                  static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ratio"] = static_cast<double>(Bitmap().size()) / length;
  SetBytes(state);
}

void BM_Unpack(benchmark::State& state) {
  unsigned long length = 0;
  const auto packed = Compressor(Bitmap().data(), Bitmap().size())(&length);
  std::vector<char> out(Bitmap().size());
  for (auto _ : state) {
    // The Compressor's output is passed to fastlz_decompress without its last 4 bytes.
    const int n = fastlz_decompress(packed.get(), static_cast<int>(length - 4), out.data(),
                                    static_cast<int>(out.size()));
    // Anything other than a full-size unpacked bitmap marks the run as failed.
    if (n != static_cast<int>(out.size())) {
      state.SkipWithError("unpacked length differs");
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

void BM_Lz4Decompress(benchmark::State& state) {
  // The data is packed once, outside the loop, so only decompression is timed.
  std::vector<char> packed(LZ4_compressBound(static_cast<int>(Bitmap().size())));
  const int length = LZ4_compress_default(Bitmap().data(), packed.data(), static_cast<int>(Bitmap().size()),
                                          static_cast<int>(packed.size()));
  std::vector<char> out(Bitmap().size());
  for (auto _ : state) {
    LZ4_decompress_safe(packed.data(), out.data(), length, static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

// Benchmarks run in the order they are registered.
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitmapWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compressor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);

// Console output plus the ratios against the baselines of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are skipped, so only real per-iteration timings go into the
      // maps, keyed by benchmark name.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        const auto ratio = run.counters.find("ratio");
        if (ratio != run.counters.end()) {
          ratios_[run.benchmark_name()] = ratio->second.value;
        }
      }
    }
  }

  // Finalize runs after every benchmark has reported, so both maps are complete.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\nRatios against the baselines of this run:\n";
    Speed("bitmap writing time / memcpy into a new buffer (goal <= 3)", "BM_BitmapWriter", "BM_MemcpyBaseline");
    Speed("bitmap writing time / memcpy into a mapped buffer", "BM_BitmapWriter", "BM_MemcpyWarm");
    // Time is inversely proportional to speed, so LZ4's time over the Compressor's time is the
    // Compressor's speed relative to LZ4; for example, 20 ms / 40 ms gives 0.5.
    Speed("packing speed / LZ4 speed (goal >= 0.5)", "BM_Lz4Compress", "BM_Compressor");
    // A higher compression ratio is better, so the Compressor's ratio goes on top.
    Ratio("packing ratio / LZ4 ratio (goal >= 0.9)", "BM_Compressor", "BM_Lz4Compress");
    Speed("unpacking speed / LZ4 speed (goal >= 0.33)", "BM_Lz4Decompress", "BM_Unpack");
  }

 private:
  void Speed(const char* what, const std::string& numerator, const std::string& denominator) {
    Print(what, times_, numerator, denominator);
  }
  void Ratio(const char* what, const std::string& numerator, const std::string& denominator) {
    Print(what, ratios_, numerator, denominator);
  }
  static void Print(const char* what, std::map<std::string, double>& values, const std::string& numerator,
                    const std::string& denominator) {
    // A line is printed only if both names have a value and the denominator is positive; count is
    // checked first so that operator[] never inserts a zero entry.
    if (values.count(numerator) && values.count(denominator) && values[denominator] > 0) {
      std::cout << "  " << what << ": " << values[numerator] / values[denominator] << "\n";
    }
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> ratios_;
};

}  // namespace

// Initialize removes the benchmark library's own flags from argv before the runs start, and the
// custom reporter is passed in so the ratios follow the console output.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
