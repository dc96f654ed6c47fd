// Recording.cpp: writing and reading the lines of a recording.
#include "Recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "Text.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

constexpr int kFormatVersion = 1;
constexpr char kMagic[] = "zelto";

// Lines of at most `limit` bytes, read a block at a time: a line is never
// held past the limit, however long it runs.
class LineReader {
 public:
  enum Result { kLine, kLastLine, kTooLong, kEnd };  // kLastLine: ended without a newline

  LineReader(std::streambuf* in, size_t limit) : m_in(in), m_limit(limit), m_block(64 * 1024) {}

  // Gives the next line without its newline: "a\nb" yields kLine with "a", then kLastLine with
  // "b", then kEnd. A line that spans blocks is put together over several rounds of the loop.
  Result Next(std::string* line) {
    line->clear();
    for (;;) {
      if (m_pos == m_size) {
        m_pos = 0;
        m_size = m_in == nullptr ? 0 : static_cast<size_t>(m_in->sgetn(m_block.data(), m_block.size()));
        // At the end of input, bytes already gathered are a line that lost its newline; with none
        // gathered, the input ended cleanly.
        if (m_size == 0) return line->empty() ? kEnd : kLastLine;
      }
      const char* start = m_block.data() + m_pos;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_size - m_pos));
      const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : m_size - m_pos;
      // Tested before appending, so `line` never outgrows the limit; a line of exactly m_limit
      // bytes passes. After kTooLong the position is still inside that line, so the caller must
      // stop reading.
      if (line->size() + take > m_limit) return kTooLong;
      line->append(start, take);
      m_pos += take;
      if (newline != nullptr) {
        // Steps over the newline, which is in neither `take` nor the line.
        ++m_pos;
        return kLine;
      }
    }
  }

 private:
  std::streambuf* const m_in;
  const size_t m_limit;
  std::vector<char> m_block;
  size_t m_pos = 0;
  size_t m_size = 0;
};

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

}  // namespace

std::string RecordingHeader(std::string_view prefix, std::string_view started) {
  nlohmann::json header = {{"recording", kMagic},
                           {"version", kFormatVersion},
                           {"prefix", std::string(prefix)},
                           {"started", std::string(started)}};
  // With `replace`, a prefix that is not valid UTF-8 is written with replacement characters; the
  // default handler would throw. An indent of -1 keeps the header on one line.
  return PrintableJson(header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string RecordingLine(double seconds, bool snapshot, std::string_view key, const Value& value) {
  char t[48];
  // The longest time a recording may hold, 10000000.000000, takes 37 characters here with the
  // snapshot mark, so the buffer has room. A time of 1.25 gives {"t":1.250000, and the entry's
  // members follow once their opening brace is dropped.
  std::snprintf(t, sizeof t, "{\"t\":%.6f,%s", seconds, snapshot ? "\"snapshot\":true," : "");
  // FormatEntry gives {"key":...}: its members follow ours.
  return PrintableJson(t + FormatEntry(key, value).substr(1));
}

// Reads line by line and stops at the first problem. The header must be the first line that is not
// blank; after it, times may repeat but not decrease, and snapshot entries come before all
// changes. PlayedFrom relies on this order.
std::optional<Recording> ParseRecording(std::istream& in, std::string* error, size_t* line) {
  Recording recording;
  std::vector<RecordedWrite>& writes = recording.writes;
  auto fail = [&](std::string what) {
    *error = std::move(what);
    return std::nullopt;
  };
  LineReader reader(in.rdbuf(), kMaxRecordingLineBytes);
  std::string text;
  *line = 0;
  bool header = false;
  double last = 0;
  for (LineReader::Result got; (got = reader.Next(&text)) != LineReader::kEnd;) {
    // Blank lines count too, so the numbers match what an editor shows.
    ++*line;
    if (got == LineReader::kTooLong)
      return fail("a line longer than " + std::to_string(kMaxRecordingLineBytes) +
                  " bytes, which no recording holds (one entry fits in a message)");
    // "\r" counts as blank, so an empty line with a CRLF ending is skipped as well.
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    // Only a line without a newline can be taken as cut. If it is a whole JSON object, it is
    // checked and played like the others.
    if (got == LineReader::kLastLine && (j.is_discarded() || !j.is_object())) {
      recording.cutLine = *line;
      break;
    }
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    if (!header) {
      auto magic = j.find("recording");
      if (magic == j.end() || *magic != kMagic)
        return fail("not a zelto recording (its first line is the header zelto record writes)");
      auto version = j.find("version");
      if (version == j.end() || *version != kFormatVersion)
        return fail("a recording of version " + (version == j.end() ? std::string("none") : version->dump()) +
                    "; this zelto reads version " + std::to_string(kFormatVersion));
      auto text = [&](const char* member) {
        auto it = j.find(member);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      recording.prefix = text("prefix");
      recording.started = text("started");
      header = true;
      continue;
    }
    auto t = j.find("t");
    if (t == j.end() || !t->is_number() || !std::isfinite(t->get<double>()))
      return fail("\"t\" must be the seconds since the recording began");
    const double seconds = t->get<double>();
    if (seconds < 0)
      return fail("\"t\" is negative (" + t->dump() + "): it counts from the recording's start");
    if (seconds > kMaxRecordingSeconds)
      return fail("\"t\" of " + Seconds(seconds) + " s is past " + Seconds(kMaxRecordingSeconds) +
                  " s (about 115 days), the longest recording zelto plays");
    // Equal times pass: changes of one batch may share a time, and Groups sends them together.
    if (seconds < last)
      return fail("\"t\" goes back in time (" + t->dump() + " after " + std::to_string(last) + ")");
    last = seconds;
    auto mark = j.find("snapshot");
    if (mark != j.end() && !mark->is_boolean()) return fail("\"snapshot\" must be true or false");
    const bool snapshot = mark != j.end() && mark->get<bool>();
    // Looking at the last write is enough: once one change is stored, each later snapshot mark is
    // refused.
    if (snapshot && !writes.empty() && !writes.back().snapshot)
      return fail("a snapshot entry after the changes began");
    // The entry is checked as the server checks one of a set.
    nlohmann::json entry = nlohmann::json::object();
    // Only these members go to ParseEntry, so "t" and "snapshot" stay out of its check; an absent
    // member is left absent for it to judge.
    for (const char* member : {"key", "kind", "value"})
      if (j.contains(member)) entry[member] = j[member];
    std::string why;
    std::optional<RemoteWrite> write = ParseEntry(entry.dump(), &why);
    if (!write) return fail(why);
    writes.push_back(RecordedWrite{seconds, snapshot, *line, std::move(*write)});
  }
  // Reached with no header when the input is empty or blank, or when its first line was cut.
  if (!header) {
    *line = 1;
    return fail(recording.cutLine != 0 ? "cut short in its header: not a zelto recording"
                                       : "empty: not a zelto recording");
  }
  return recording;
}

// With `from` 2, /a=1 at 0, /a=2 at 1.5, /b=3 at 2 and /a=4 at 3 become /a=2 and /b=3 as a
// snapshot at 0, then /a=4 at 1.
std::vector<RecordedWrite> PlayedFrom(const std::vector<RecordedWrite>& writes, std::string_view prefix,
                                      double from) {
  std::vector<RecordedWrite> played;
  std::map<std::string, size_t> state;  // key -> its place in `played`, for the table at `from`
  for (const RecordedWrite& w : writes) {
    // A plain comparison of leading bytes: "/sim" also takes "/simple", an empty prefix takes all
    // keys, and a key shorter than the prefix never matches.
    if (w.write.key.compare(0, prefix.size(), prefix) != 0) continue;
    if (w.snapshot || w.seconds <= from) {
      // On a key's first write, its place is the slot about to be added; later writes up to `from`
      // overwrite that slot. `played` only grows at its end, so stored places stay valid.
      auto [it, fresh] = state.try_emplace(w.write.key, played.size());
      if (fresh) played.emplace_back();
      played[it->second] = RecordedWrite{0, true, w.line, w.write};
    } else {
      played.push_back(RecordedWrite{w.seconds - from, false, w.line, w.write});
    }
  }
  return played;
}

LineWriter::LineWriter(int fd) : m_fd(fd) {
  struct stat st {};
  m_regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!m_regular) return;
  // Appending, the offset moves to the end only at the first write.
  const int flags = ::fcntl(fd, F_GETFL);
  // Starting from the current offset keeps whatever the file already held before it: taking back a
  // cut line never truncates below this point.
  m_end = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  if (m_end < 0) m_regular = false;
}

// The newline joins the text before writing, so a line normally goes out in one call; the loop
// finishes a short write. After a failure nothing more is written, so no line follows a gap.
bool LineWriter::Write(std::string_view line) {
  if (m_error != 0) return false;
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Saved before ftruncate and lseek can change errno. A write of 0 bytes sets no errno, so it
    // is recorded as EIO and the loop cannot spin.
    m_error = n < 0 ? errno : EIO;
    // Whatever part of the line went out is taken back; when that fails
    // too, play still skips the cut last line.
    if (done > 0 && m_regular && ::ftruncate(m_fd, static_cast<off_t>(m_end)) == 0)
      ::lseek(m_fd, static_cast<off_t>(m_end), SEEK_SET);
    return false;
  }
  // Moves only after the whole line and its newline are out, so m_end always marks a line's end.
  m_end += static_cast<long long>(done);
  ++m_lines;
  return true;
}

}  // namespace zelto::cli
