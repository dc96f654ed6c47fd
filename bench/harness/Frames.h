// Frames.h: cheap reading of the protocol's JSON frames for the clients that
// measure. The server writes every entry object as
//   {"key":"...","kind":"...",["own":true,]"value":...}
// so the value of a key is the first "value" after it; ScannerAgrees checks
// that against a full JSON parse once per run.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// The raw JSON text of the value of `key` in frame, or nothing.
inline std::optional<std::string_view> FindValue(std::string_view frame, std::string_view key) {
  std::string needle = "\"key\":\"";
  needle += key;
  needle += '"';
  const size_t at = frame.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  static constexpr std::string_view kValue = "\"value\":";
  const size_t v = frame.find(kValue, at + needle.size());
  if (v == std::string_view::npos) return std::nullopt;
  const size_t start = v + kValue.size();
  size_t end = start;
  while (end < frame.size() && frame[end] != ',' && frame[end] != '}') ++end;
  return frame.substr(start, end - start);
}

inline bool ValueIs(std::string_view frame, std::string_view key, std::string_view raw) {
  auto v = FindValue(frame, key);
  return v && *v == raw;
}

inline bool NumberIs(std::string_view frame, std::string_view key, double expected) {
  auto v = FindValue(frame, key);
  if (!v) return false;
  return std::strtod(std::string(*v).c_str(), nullptr) == expected;
}

// The frame's type. Only the top-level object has a "type" member (entries
// have key, kind, value, own, reason), wherever the encoder puts it.
inline std::string_view TypeOf(std::string_view frame) {
  static constexpr std::string_view kType = "\"type\":\"";
  const size_t at = frame.rfind(kType);
  if (at == std::string_view::npos) return {};
  const size_t start = at + kType.size();
  const size_t end = frame.find('"', start);
  return end == std::string_view::npos ? std::string_view() : frame.substr(start, end - start);
}

inline std::optional<int64_t> IdOf(std::string_view frame) {
  static constexpr std::string_view kId = "\"id\":";
  const size_t at = frame.find(kId);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(frame.data() + at + kId.size(), frame.data() + frame.size(), id);
  if (ec != std::errc()) return std::nullopt;
  return id;
}

// Calls fn(number) for the value of every entry whose key starts with
// prefix; returns how many there were.
template <typename Fn>
size_t ForEachNumberUnder(std::string_view frame, std::string_view prefix, Fn&& fn) {
  std::string needle = "\"key\":\"";
  needle += prefix;
  static constexpr std::string_view kValue = "\"value\":";
  size_t count = 0;
  size_t pos = 0;
  while ((pos = frame.find(needle, pos)) != std::string_view::npos) {
    const size_t v = frame.find(kValue, pos + needle.size());
    if (v == std::string_view::npos) break;
    const char* start = frame.data() + v + kValue.size();
    fn(std::strtod(start, nullptr));
    ++count;
    pos = v + kValue.size();
  }
  return count;
}

}  // namespace bench
