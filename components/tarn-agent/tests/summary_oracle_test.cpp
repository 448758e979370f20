// The summariser against the numpy reference on generated English and Vietnamese texts: the
// selected sentences must be the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarn/agent/summary.hpp"
#include "tarn/json/read.hpp"

namespace tarn::agent {
namespace {

constexpr const char* kPython = "/usr/bin/python3"; // Debian's, which has numpy

// Returns what the command wrote to standard output, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so callers must judge success from the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p)
    return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(SummaryOracle, SameSelectionAsTheReference) {
  // Standard error is merged in because Python reports a failed import there; a successful import
  // prints nothing.
  if (run(std::string(kPython) + " -c 'import numpy' 2>&1").find("Error") != std::string::npos)
    GTEST_SKIP() << "python3-numpy is not installed (scripts/deps.sh installs it)";
  // The process id keeps test processes running at the same time from sharing the file.
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("tarn-summary-" + std::to_string(::getpid()) + ".json");
  // Two languages, three lengths and two seeds make 12 texts, each compared under four budgets: 48
  // comparisons.
  for (const char* lang : {"en", "vi"}) {
    for (int sentences : {3, 25, 120}) {
      for (int seed : {1, 2}) {
        const std::string script = TARN_SUMMARY_REFERENCE;
        const std::string gen =
            run(std::string(kPython) + " " + script + " generate --lang " + lang + " --sentences " +
                std::to_string(sentences) + " --seed " + std::to_string(seed));
        // The generator prints one JSON string; it is decoded for the C++ side, while the
        // reference reads the same JSON unchanged from the file.
        auto text = json::parse(gen);
        ASSERT_TRUE(text && text->is_string()) << gen;
        // The temporary stream closes here, so the file is complete before the shell opens it.
        std::ofstream(tmp) << gen;
        for (std::size_t max : {80u, 200u, 600u, 5000u}) {
          const std::string ref = run(std::string(kPython) + " " + script + " summarize --max " +
                                      std::to_string(max) + " < " + tmp.string());
          auto answer = json::parse(ref);
          ASSERT_TRUE(answer) << ref;
          EXPECT_EQ(lsa_textrank_summary(text->get<std::string>(), max),
                    (*answer)["summary"].get<std::string>())
              << lang << " sentences " << sentences << " seed " << seed << " max " << max;
        }
      }
    }
  }
  std::filesystem::remove(tmp);
}

} // namespace
} // namespace tarn::agent
