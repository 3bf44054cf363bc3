/*
 * Answers the accessibility interface with fixed values, keeping no state and looking at none of
 * its arguments. Callers reach it through the factory alone, as a pointer to the interface.
 */
#include "platform/system_accessibility.h"

namespace zembrol {

namespace {

class NoChatAppAccessibility final : public AccessibilityApi {
 public:
  bool isProcessTrusted(bool) override { return true; }
  AXElement applicationElement(std::int32_t) override { return {}; }
  void setMessagingTimeout(const AXElement&, std::chrono::duration<double>) override {}
  std::optional<AXValue> attribute(const AXElement&, const std::string&) override {
    return std::nullopt;
  }
  // The missing optional marks the read itself as failed; an empty vector would look like a
  // successful read that found nothing.
  std::optional<std::vector<AXValue>> attributes(const AXElement&,
                                                 const std::vector<std::string>&) override {
    return std::nullopt;
  }
  AXStatus setAttribute(const AXElement&, const std::string&, bool) override { return kAXFailure; }
  std::optional<std::vector<std::string>> actionNames(const AXElement&) override {
    return std::nullopt;
  }
  AXStatus performAction(const AXElement&, const std::string&) override { return kAXFailure; }
};

}  // namespace

std::unique_ptr<AccessibilityApi> makeSystemAccessibility() {
  return std::make_unique<NoChatAppAccessibility>();
}

}  // namespace zembrol
