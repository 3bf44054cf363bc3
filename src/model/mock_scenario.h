#pragma once
// The preview scenarios offered in the status menu. What each one shows is built by the
// application's preview service; here are only the cases and their titles.

#include <array>
#include <string_view>

#include "model/raw_enum.h"

namespace zembrol {

enum class MockScenario {
  allIdle,
  claudeThinking,
  codexWorking,
  twoWorking,
  claudePermission,
  codexFileApproval,
  multipleRequests,
  completed,
  error,
  disconnected,
  longContent,
  highRisk,
  twentySessions,
  tenRequests,
  structuredQuestion,
  requestTimeout,
};

// Raw values (the case names) for the menu items; fromRawValue<MockScenario> turns them back.
template <>
struct RawEnumNames<MockScenario> {
  static constexpr std::array<std::string_view, 16> names{
      "allIdle",          "claudeThinking",   "codexWorking",
      "twoWorking",       "claudePermission", "codexFileApproval",
      "multipleRequests", "completed",        "error",
      "disconnected",     "longContent",      "highRisk",
      "twentySessions",   "tenRequests",      "structuredQuestion",
      "requestTimeout"};
};

// Display title; plain text, not localised.
std::string_view title(MockScenario scenario);

}  // namespace zembrol
