#pragma once
// The element trees other applications expose to assistive tools, as far as the desktop chat
// scanner reads them: typed attribute reads (one or several at a time), actions, the
// application element of a process with its messaging time-out, and the trust check.
//
// Qt-free and header-only so the activity code can use it. Implementations are called from
// the scanner's worker thread and, for the trust check, from the main thread: they must be
// thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zembrol {

// An element of another application's tree. Two handles to one element compare equal and hash
// alike; the default handle is no element.
class AXElement {
 public:
  AXElement() = default;
  AXElement(std::uint64_t tree, std::uint64_t token) : m_tree(tree), m_token(token) {}
  bool isNull() const { return m_tree == 0 && m_token == 0; }
  std::uint64_t tree() const { return m_tree; }
  std::uint64_t token() const { return m_token; }
  friend bool operator==(const AXElement&, const AXElement&) = default;

 private:
  std::uint64_t m_tree = 0;
  std::uint64_t m_token = 0;
};

// Result codes of writes and actions.
using AXStatus = int;
inline constexpr AXStatus kAXSuccess = 0;
inline constexpr AXStatus kAXFailure = -25200;
inline constexpr AXStatus kAXAttributeUnsupported = -25205;
// The request could not complete (the application is busy or has not built its tree yet).
inline constexpr AXStatus kAXCannotComplete = -25204;

struct AXSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const AXSize&, const AXSize&) = default;
};
// An AX value of a type other than a size (a point, a range).
struct AXOtherValue {
  friend bool operator==(const AXOtherValue&, const AXOtherValue&) = default;
};
// In a multi-attribute read, the place of an attribute the element could not give.
struct AXErrorValue {
  AXStatus status = kAXFailure;
  friend bool operator==(const AXErrorValue&, const AXErrorValue&) = default;
};
struct AXURL {
  std::string text;
  friend bool operator==(const AXURL&, const AXURL&) = default;
};
// A null object (an empty read) is std::monostate.
using AXValue = std::variant<std::monostate, AXErrorValue, bool, std::int64_t, double, std::string,
                             AXURL, AXSize, AXOtherValue, AXElement, std::vector<AXElement>>;

class AccessibilityApi {
 public:
  virtual ~AccessibilityApi() = default;

  // Whether this process may read other applications' trees; `prompt` asks the system to
  // offer the user the permission when it is missing.
  virtual bool isProcessTrusted(bool prompt) = 0;
  // The element of a running process's application; reads fail when there is none.
  virtual AXElement applicationElement(std::int32_t pid) = 0;
  // Every request to that application gives up after `timeout`.
  virtual void setMessagingTimeout(const AXElement& application,
                                   std::chrono::duration<double> timeout) = 0;
  // Nothing when the read failed.
  virtual std::optional<AXValue> attribute(const AXElement& element, const std::string& name) = 0;
  // One value per name, missing attributes as AXErrorValue; nothing when the read failed.
  virtual std::optional<std::vector<AXValue>> attributes(const AXElement& element,
                                                         const std::vector<std::string>& names) = 0;
  virtual AXStatus setAttribute(const AXElement& element, const std::string& name, bool value) = 0;
  // Nothing when the names could not be read.
  virtual std::optional<std::vector<std::string>> actionNames(const AXElement& element) = 0;
  virtual AXStatus performAction(const AXElement& element, const std::string& action) = 0;
};

}  // namespace zembrol

template <>
struct std::hash<zembrol::AXElement> {
  std::size_t operator()(const zembrol::AXElement& element) const noexcept {
    return std::hash<std::uint64_t>()(element.tree() * 0x9E3779B97F4A7C15ULL ^ element.token());
  }
};
