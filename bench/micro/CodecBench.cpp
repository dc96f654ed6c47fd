// CodecBench.cpp: micro-benchmarks of the message codec, the server's hottest
// code under load (every write is decoded once; every batch of changes is
// encoded once per distinct "own" variant). Figures only; nothing asserted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "net/MessageCodec.h"
#include "zelto/zelto.h"

namespace {

using zelto::net::CodecLimits;
using zelto::net::WireEntry;

// Builds a JSON set frame of double writes with distinct keys. SetText(2) holds /bench/fan/0 with
// 1000 and /bench/fan/1 with 1001; 0 entries would leave an empty array.
std::string SetText(int entries) {
  std::string m = R"({"type":"set","id":7,"entries":[)";
  for (int i = 0; i < entries; ++i) {
    if (i) m += ',';
    m += R"({"key":"/bench/fan/)" + std::to_string(i) + R"(","kind":"double","value":)" +
         std::to_string(1000 + i) + "}";
  }
  return m + "]}";
}

// The frame is built before the timed loop, so its construction is not measured, and DoNotOptimize
// keeps the unused result from being optimized away.
void BM_DecodeSet(benchmark::State& state) {
  const std::string text = SetText(static_cast<int>(state.range(0)));
  const CodecLimits limits;
  for (auto _ : state) {
    auto message = zelto::net::DecodeClientMessage(text, limits);
    benchmark::DoNotOptimize(message);
  }
  // Items are entries rather than frames, so the rates of the four sizes can be compared directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeSet)->Arg(1)->Arg(4)->Arg(36)->Arg(256);

// A set of one entry of `kind` holding `value`, decoded again and again.
void DecodeOne(benchmark::State& state, const char* kind, const std::string& value) {
  // The value is spliced in as raw JSON, so a caller passing a string must include its quotes.
  const std::string text = std::string(R"({"type":"set","id":7,"entries":[{"key":"/bench/value","kind":")") +
                           kind + R"(","value":)" + value + "}]}";
  const CodecLimits limits;
  for (auto _ : state) {
    auto message = zelto::net::DecodeClientMessage(text, limits);
    // Without this check a value the decoder turned down would still yield a timing, but of the
    // wrong path.
    if (message.writes.size() != 1) state.SkipWithError("the frame did not decode to one write");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// A short name, a 1 KiB text and one full of escapes (quotes, line breaks and
// escaped code points).
void BM_DecodeString(benchmark::State& state) {
  std::string value;
  // The argument selects a case here; it is not a size.
  switch (state.range(0)) {
    case 0:
      value = R"("Red 3")";
      break;
    case 1:
      value = '"' + std::string(1024, 'x') + '"';
      break;
    default:
      value = '"';
      // In a raw literal the backslashes stay in the frame for the decoder to resolve. Each repeat
      // is 13 bytes of JSON for 6 characters, 1664 bytes in all.
      for (int i = 0; i < 128; ++i) value += R"(ab\"c\n\u00e9)";
      value += '"';
  }
  DecodeOne(state, "string", value);
}
BENCHMARK(BM_DecodeString)->Arg(0)->Arg(1)->Arg(2);

// Doubles in their shortest round-trip form, as the library writes them:
// one scalar, then a double[] of 256.
void BM_DecodeDouble(benchmark::State& state) { DecodeOne(state, "double", "0.30000000000000004"); }
BENCHMARK(BM_DecodeDouble);

void BM_DecodeDoubleArray(benchmark::State& state) {
  std::string value = "[";
  double d = 0.1;
  for (int i = 0; i < 256; ++i) {
    if (i) value += ',';
    value += zelto::net::FormatDouble(d);
    // Gives varied, mostly long numbers: 0.1, about -0.13, about -0.521, and so on. The magnitude
    // grows by roughly 1.7 a step to about 1.9e58, still finite, so every element can be written
    // as a JSON number.
    d = d * 1.7 - 0.3;
  }
  DecodeOne(state, "double[]", value + "]");
  // Counts array elements, on top of the byte count DecodeOne has already set on the same state.
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_DecodeDoubleArray);

// A single boolean write whose frame, unlike the others here, carries no id.
void BM_DecodeEnabledSet(benchmark::State& state) {
  const std::string text =
      R"({"type":"set","entries":[{"key":"/sim/DS_CONTROL/mode/enabled?","kind":"boolean","value":true}]})";
  const CodecLimits limits;
  for (auto _ : state) {
    auto message = zelto::net::DecodeClientMessage(text, limits);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_DecodeEnabledSet);

// Mixes kinds and flags in a fixed pattern: every third entry is a boolean and every fourth has
// its last field true. Entry 0 is true with the flag set, entry 1 is 1001.25 without it, entry 3
// is false without it.
std::vector<WireEntry> Entries(int n) {
  std::vector<WireEntry> entries;
  for (int i = 0; i < n; ++i) {
    auto value = i % 3 == 0 ? zelto::Value::MakeBoolean(i % 2 == 0) : zelto::Value::MakeDouble(1000.25 + i);
    entries.push_back(WireEntry{"/bench/fan/" + std::to_string(i), value, i % 4 == 0});
  }
  return entries;
}

void BM_EncodeUpdate(benchmark::State& state) {
  const auto entries = Entries(static_cast<int>(state.range(0)));
  // The frame size is known only after encoding; the input never changes, so the last frame's size
  // stands for all.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = zelto::net::EncodeUpdate(entries);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeUpdate)->Arg(1)->Arg(4)->Arg(36)->Arg(256);

void BM_EncodeSnapshot(benchmark::State& state) {
  std::vector<zelto::EntryInfo> entries;
  for (int i = 0; i < state.range(0); ++i)
    entries.push_back(
        zelto::EntryInfo{"/sim/DS_CONTROL/entry" + std::to_string(i), 0, zelto::Value::MakeDouble(i)});
  for (auto _ : state) {
    std::string frame = zelto::net::EncodeSnapshot(entries);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeSnapshot)->Arg(16)->Arg(1000);

void BM_FormatDouble(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    std::string s = zelto::net::FormatDouble(v);
    benchmark::DoNotOptimize(s);
    // Moves to a new value each time, so the figure is not that of one number; the addition is
    // timed too.
    v += 1.25;
  }
}
BENCHMARK(BM_FormatDouble);

}  // namespace

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialization.
BENCHMARK_MAIN();
