// Recording.cpp: writing and reading the lines of a recording.
#include "Recording.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Text.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

// Builds the text lines of a recording and turns such text back into a list of writes. The two
// line builders return a line without its newline, already escaped for a terminal. The parser
// reads line by line, wants the header first, then checks each entry's time, its snapshot mark and
// its content in that order. It stops at the first problem, so a caller gets either the complete
// list or an error with a line number.
constexpr int kFormatVersion = 1;
constexpr char kMagic[] = "zelto";

}  // namespace

std::string RecordingHeader(std::string_view prefix, std::string_view started) {
  nlohmann::json header = {{"recording", kMagic},
                           {"version", kFormatVersion},
                           {"prefix", std::string(prefix)},
                           {"started", std::string(started)}};
  return PrintableJson(header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string RecordingLine(double seconds, bool snapshot, std::string_view key, const Value& value) {
  char t[48];
  // The trailing comma joins this prefix to the entry's members: 1.25 seconds gives {"t":1.250000,
  // and the entry follows without its opening brace. Even with the snapshot mark the buffer holds
  // 18 digits before the decimal point.
  std::snprintf(t, sizeof t, "{\"t\":%.6f,%s", seconds, snapshot ? "\"snapshot\":true," : "");
  // FormatEntry gives {"key":...}: its members follow ours.
  return PrintableJson(t + FormatEntry(key, value).substr(1));
}

std::optional<std::vector<RecordedWrite>> ParseRecording(std::istream& in, std::string* error, size_t* line) {
  std::vector<RecordedWrite> writes;
  auto fail = [&](std::string what) {
    *error = std::move(what);
    return std::nullopt;
  };
  std::string text;
  *line = 0;
  bool header = false;
  double last = 0;
  while (std::getline(in, text)) {
    // Blank lines are counted too, so the reported number matches what an editor shows.
    ++*line;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    if (!header) {
      auto magic = j.find("recording");
      if (magic == j.end() || *magic != kMagic)
        return fail("not a zelto recording (its first line is the header zelto record writes)");
      auto version = j.find("version");
      if (version == j.end() || *version != kFormatVersion)
        return fail("a recording of version " + (version == j.end() ? std::string("none") : version->dump()) +
                    "; this zelto reads version " + std::to_string(kFormatVersion));
      header = true;
      continue;
    }
    auto t = j.find("t");
    if (t == j.end() || !t->is_number() || !std::isfinite(t->get<double>()) || t->get<double>() < 0)
      return fail("\"t\" must be the seconds since the recording began");
    const double seconds = t->get<double>();
    // Equal times pass, because the writes of one instant share them; only a step backwards is
    // refused.
    if (seconds < last)
      return fail("\"t\" goes back in time (" + t->dump() + " after " + std::to_string(last) + ")");
    last = seconds;
    auto mark = j.find("snapshot");
    if (mark != j.end() && !mark->is_boolean()) return fail("\"snapshot\" must be true or false");
    const bool snapshot = mark != j.end() && mark->get<bool>();
    if (snapshot && !writes.empty() && !writes.back().snapshot)
      return fail("a snapshot entry after the changes began");
    // The entry is checked as the server checks one of a set.
    nlohmann::json entry = nlohmann::json::object();
    // Only these members are handed on, so "t" and "snapshot" never reach the entry parser.
    for (const char* member : {"key", "kind", "value"})
      if (j.contains(member)) entry[member] = j[member];
    std::string why;
    std::optional<RemoteWrite> write = ParseEntry(entry.dump(), &why);
    if (!write) return fail(why);
    writes.push_back(RecordedWrite{seconds, snapshot, *line, std::move(*write)});
  }
  if (!header) {
    *line = 1;
    return fail("empty: not a zelto recording");
  }
  return writes;
}

}  // namespace zelto::cli
