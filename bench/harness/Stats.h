// Stats.h: summaries of samples and the table the harness prints.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Summary {
  size_t n = 0;
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
inline Summary Summarize(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  auto rank = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = v.back();
  return s;
}

inline double Median(std::vector<double> v) { return Summarize(std::move(v)).p50; }

inline std::string Fmt(double v, int decimals, const char* unit = "") {
  if (!std::isfinite(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f%s%s", decimals, v, *unit ? " " : "", unit);
  return buf;
}

inline std::string Ratio(double value, double floor) {
  if (!(floor > 0) || !std::isfinite(value)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", value / floor);
  return buf;
}

// One line of the table: a figure, the floor measured beside it in the same
// run, their ratio, and the target it is reported against (not asserted).
struct Row {
  std::string what, value, floor, ratio, target;
};

class Table {
 public:
  void Section(std::string title) { m_rows.push_back(Row{"## " + std::move(title), "", "", "", ""}); }
  void Add(Row row) { m_rows.push_back(std::move(row)); }
  void Note(std::string text) { m_rows.push_back(Row{"   " + std::move(text), "", "", "", "\x01"}); }

  // The rows (headings and notes too) as text for another program's table:
  // one row a line, its five fields separated by tabs. A program run by the
  // harness (drivora-joystick-bench --rows) writes them, the harness reads
  // them back with AddRows.
  void WriteRows(FILE* out) const {
    auto field = [](std::string f) {
      std::replace_if(
          f.begin(), f.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
      return f;
    };
    for (const Row& r : m_rows)
      std::fprintf(out, "%s\t%s\t%s\t%s\t%s\n", field(r.what).c_str(), field(r.value).c_str(),
                   field(r.floor).c_str(), field(r.ratio).c_str(), field(r.target).c_str());
  }
  // Appends the rows of WriteRows's text; false (and nothing appended) when
  // a line does not hold five fields.
  bool AddRows(const std::string& text) {
    std::vector<Row> rows;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string> f;
      for (size_t from = at;;) {
        const size_t tab = text.find('\t', from);
        if (tab == std::string::npos || tab >= end) {
          f.push_back(text.substr(from, end - from));
          break;
        }
        f.push_back(text.substr(from, tab - from));
        from = tab + 1;
      }
      if (f.size() != 5) return false;
      rows.push_back(Row{f[0], f[1], f[2], f[3], f[4]});
      at = end + 1;
    }
    m_rows.insert(m_rows.end(), rows.begin(), rows.end());
    return true;
  }

  void Print(FILE* out) const {
    const Row head{"measurement", "value", "floor", "ratio", "target (not asserted)"};
    size_t w[4] = {head.what.size(), head.value.size(), head.floor.size(), head.ratio.size()};
    for (const Row& r : m_rows) {
      if (IsHeading(r) || IsNote(r)) continue;
      w[0] = std::max(w[0], r.what.size());
      w[1] = std::max(w[1], r.value.size());
      w[2] = std::max(w[2], r.floor.size());
      w[3] = std::max(w[3], r.ratio.size());
    }
    auto line = [&](const Row& r) {
      std::fprintf(out, "%-*s  %*s  %*s  %*s  %s\n", static_cast<int>(w[0]), r.what.c_str(),
                   static_cast<int>(w[1]), r.value.c_str(), static_cast<int>(w[2]), r.floor.c_str(),
                   static_cast<int>(w[3]), r.ratio.c_str(), r.target.c_str());
    };
    line(head);
    for (const Row& r : m_rows) {
      if (IsHeading(r)) {
        std::fprintf(out, "\n%s\n", r.what.c_str());
      } else if (IsNote(r)) {
        std::fprintf(out, "%s\n", r.what.c_str());
      } else {
        line(r);
      }
    }
  }

 private:
  static bool IsHeading(const Row& r) { return r.what.rfind("## ", 0) == 0 && r.value.empty(); }
  static bool IsNote(const Row& r) { return r.target == "\x01"; }
  std::vector<Row> m_rows;
};

}  // namespace bench
