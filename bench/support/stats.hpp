#pragma once
// Medians, percentiles and the plain tables the benchmarks print.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kelto::bench {

// The p-th percentile (0..100) by nearest rank; NaN for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The median (mean of the middle two for an even count); NaN for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "<label>: <a>/<b> = <ratio> (target <= <target>: met|MISSED)"
inline bool print_ratio(const char* label, double a, double b, double target) {
  const double r = a / b;
  const bool met = r <= target;
  std::printf("%s: %.3f (target <= %.2f: %s)\n", label, r, target, met ? "met" : "MISSED");
  return met;
}

// A table of rows of cells, columns padded to their widest cell.
class table {
 public:
  explicit table(std::vector<std::string> header) { m_rows.push_back(std::move(header)); }
  void row(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
  void print() const {
    std::vector<std::size_t> width;
    for (const auto& r : m_rows) {
      if (width.size() < r.size()) width.resize(r.size(), 0);
      for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    }
    for (std::size_t k = 0; k < m_rows.size(); ++k) {
      std::string line;
      for (std::size_t i = 0; i < m_rows[k].size(); ++i) {
        const std::string& c = m_rows[k][i];
        // First column left, numbers right.
        if (i == 0) line += c + std::string(width[i] - c.size(), ' ');
        else line += "  " + std::string(width[i] - c.size(), ' ') + c;
      }
      std::printf("%s\n", line.c_str());
      if (k == 0) std::printf("%s\n", std::string(line.size(), '-').c_str());
    }
    std::fflush(stdout);
  }

 private:
  std::vector<std::vector<std::string>> m_rows;
};

inline std::string fixed(double v, int decimals = 1) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

}  // namespace kelto::bench
