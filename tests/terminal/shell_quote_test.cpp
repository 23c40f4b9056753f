/*
 * Checks shell_quote by passing each quoted word through a real shell and comparing what comes
 * back, byte for byte. The words hold quotes, expansions, a newline and bytes outside ASCII; one
 * more test pins the exact quoted text of a plain name.
 */
#include "tests/support/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/test_names.h"

namespace zedero::testing {
namespace {

// What /bin/sh makes of the quoted word: it must be the word itself.
std::string as_seen_by_shell(const std::string& word) {
  // printf repeats its format for each argument, so a word the shell had split would show: a b
  // would give "a|b|" instead of "a b|".
  std::string command = "printf '%s|' " + shell_quote(word);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  std::string output;
  char buffer[256];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

class ShellQuoteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ShellQuoteTest, WordStandsForItself) {
  EXPECT_EQ(as_seen_by_shell(GetParam()), GetParam() + "|");
}

INSTANTIATE_TEST_SUITE_P(Words, ShellQuoteTest,
                         ::testing::Values("REVIEW.TMP", "", "a b", "it's", "'", "'''", "$HOME",
                                           "`echo x`", "$(echo x)", "\\n", "*", "a;b", "-n",
                                           "\"q\"", "\xe9t\xe9", "line\nbreak", "!x"),
                         [](const ::testing::TestParamInfo<std::string>& case_info) {
                           // Word 14, for example, is named 14_xE9txE9.
                           return ::zedero::testing::parameter_name(case_info.index,
                                                                    case_info.param);
                         });

TEST(ShellQuote, QuotesPlainNamesInSingleQuotes) {
  EXPECT_EQ(shell_quote("REVIEW.TMP"), "'REVIEW.TMP'");
}

}  // namespace
}  // namespace zedero::testing
