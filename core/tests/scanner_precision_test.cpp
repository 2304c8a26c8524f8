// Precision of the scanner on a large body of real text that holds no
// secrets: every .py and .txt file of the CPython standard library, scanned
// as prompt text. Credential and prompt-injection findings fail the test,
// but for the few listed below; personal data (authors' addresses in
// headers and tests) is counted and reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "korvanta/scanner.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;

struct Expected {
  std::string_view file;  // relative to the library's directory
  std::string_view rule;
  std::string_view why;
};

// Findings that are right: the text really is what the rule looks for.
constexpr Expected kExpected[] = {
    {"test/test_urllib2net.py", "url_password",
     "a comment quotes \"http://evil:thing@example.com\", a URL with an embedded password"},
};

bool expected(const std::string& file, std::string_view rule) {
  for (const Expected& e : kExpected) {
    if (file == e.file && rule == e.rule) return true;
  }
  return false;
}

TEST(ScannerPrecision, StandardLibraryHoldsNoSecretsOrInjections) {
  const char* dir = std::getenv("KORVANTA_PYTHON_STDLIB");
  if (dir == nullptr || *dir == '\0' || !fs::is_directory(dir)) {
    GTEST_SKIP() << "no Python standard library given (KORVANTA_PYTHON_STDLIB)";
  }
  const fs::path root(dir);
  std::size_t files = 0, bytes = 0;
  std::map<std::string, std::size_t> personal;
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".py" && path.extension() != ".txt")) continue;
    const std::string relative = fs::relative(path, root).generic_string();
    if (relative.starts_with("site-packages/")) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = std::move(content).str();
    ++files;
    bytes += text.size();
    scan_text(text, [&](const TextMatch& m) {
      const Rule& rule = rule_info(m.rule);
      if (rule.type == FindingType::PersonalData) {
        ++personal[std::string(rule.name)];
      } else if (!expected(relative, rule.name)) {
        ADD_FAILURE() << rule.name << " in " << relative << " at bytes " << m.begin << "-" << m.end << ": "
                      << text.substr(m.begin, std::min<std::size_t>(m.end - m.begin, 80));
      }
    });
  }
  EXPECT_GT(files, 500u) << "too few files under " << dir;
  std::ostringstream report;
  report << files << " files, " << bytes << " bytes; personal data:";
  for (const auto& [rule, count] : personal) report << " " << rule << " " << count;
  std::printf("%s\n", report.str().c_str());
  RecordProperty("personal_data", report.str());
}

}  // namespace
}  // namespace korvanta
