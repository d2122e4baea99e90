#pragma once
// Reading back the PDFs a test had printed: the page size and the text.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

namespace plat::testing {

// Points per inch of a PDF page.
constexpr double kPdfPointsPerInch = 72.0;

// The first page's /MediaBox [0 0 W H] in points; {0, 0} when there is none of that form.
inline std::pair<double, double> MediaBox(const std::string& pdf) {
  auto at = pdf.find("/MediaBox");
  if (at == std::string::npos) return {0, 0};
  std::istringstream box(pdf.substr(at + 9, 80));
  char bracket = 0;
  double x = -1, y = -1, width = 0, height = 0;
  box >> bracket >> x >> y >> width >> height;
  if (bracket != '[' || x != 0 || y != 0) return {0, 0};
  return {width, height};
}

// The text poppler's pdftotext reads from a PDF file (whose path holds no single quote).
inline std::string PdfText(const std::filesystem::path& pdf) {
  std::string text;
  if (FILE* out = popen(("pdftotext -enc UTF-8 '" + pdf.string() + "' -").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), out)) > 0;) text.append(buffer, n);
    pclose(out);
  }
  return text;
}

}  // namespace plat::testing
