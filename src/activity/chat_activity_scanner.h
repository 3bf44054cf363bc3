#pragma once
// ChatActivityScanner: reads the element trees of the running Claude, ChatGPT and Codex desktop
// apps and answers, per app, whether a chat answer is being generated (a stop button shows)
// and which multiple-choice questions are on screen; it also presses the option the user
// chose. Each window splits into surfaces (the native content and each embedded web area,
// told apart by the web area's URL); controls are recognised by a few DOM identifiers and
// fixed label lists.
//
// Not thread-safe: one thread at a time (the watcher runs it on its own worker, so that a
// scan and a press never overlap). Every read is bounded by a messaging time-out and every
// phase by a budget on the clock's continuous time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "activity/accessibility_reader.h"
#include "activity/desktop_chat_question.h"
#include "model/agent_models.h"
#include "model/cancellation.h"
#include "model/clock.h"
#include "platform/accessibility.h"

namespace zembrol {

class ChatActivityScanner {
 public:
  enum class Kind { claude, chatGPT, chatGPTWebView /* the Codex app */ };
  static AgentProvider provider(Kind kind);

  struct Application {
    std::int32_t pid = 0;
    std::string bundleID;
    Kind kind = Kind::claude;
    friend bool operator==(const Application&, const Application&) = default;
  };

  struct ChatSurface {
    enum class Source { desktop, webChat, other };
    Source source = Source::desktop;
    bool hasChatComposer = false;
    bool hasStop = false;
  };

  struct LiveQuestion {
    Application app;
    AXElement root;  // the card's container, or the list box
    std::string prompt;
    std::vector<CollectedNode> choices;
    bool embedded = false;
  };

  struct Inspection {
    bool generating = false;
    std::vector<LiveQuestion> questions;
  };

  struct ScanResult {
    std::set<AgentProvider> generating;
    std::vector<DesktopChatQuestion> questions;
  };

  static constexpr std::chrono::duration<double> kMessagingTimeout{0.15};
  static constexpr std::chrono::milliseconds kWalkBudget{550};
  static constexpr std::chrono::milliseconds kCodexWalkBudget{850};
  static constexpr std::chrono::milliseconds kAnchoredBudget{430};
  static constexpr std::chrono::milliseconds kEmbeddedBudget{300};
  static constexpr std::size_t kMaxVisitedNodes = 1800;
  static constexpr int kMaxClimbLevels = 6;
  static constexpr int kMaxHeadingAncestors = 4;
  static constexpr int kMaxVisualizationAncestors = 3;
  static constexpr std::size_t kMaxAnsweredWidgets = 24;
  static constexpr const char* kChatGPTWebHost = "chatgpt.com";
  static constexpr const char* kClaudeWebHost = "claude.ai";

  // `makeID` gives the tail of a new question's identifier (default: a random UUID).
  ChatActivityScanner(AccessibilityApi& api, const Clock& clock,
                      std::function<std::string()> makeID = {});

  ScanResult scan(const std::vector<Application>& applications,
                  const CancellationToken& cancel = {});
  // True only when the press landed in the app.
  bool press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option,
             const CancellationToken& cancel = {});
  Inspection inspect(std::int32_t pid, const std::string& bundleID, Kind kind,
                     const CancellationToken& cancel = {});
  DesktopChatQuestion question(const LiveQuestion& live, const std::string& id) const;

  static bool isChatGPTWebChat(const std::optional<WebURL>& url);
  static bool isClaudeWebChat(const std::optional<WebURL>& url);
  static ChatSurface::Source surfaceSource(const std::optional<WebURL>& url);
  static bool hasStopLabel(const std::vector<std::string>& labels, Kind kind);
  static bool isQuestionCardControl(const std::string& label);
  static bool canHoldEmbeddedQuestion(const ChatSurface& surface, bool done, Kind kind);
  static std::vector<std::string> withoutNavigationLabels(const std::vector<std::string>& labels);

  AccessibilityReader& reader() { return m_reader; }
  std::size_t answeredWidgetCount() const { return m_answeredWidgets.size(); }
  const std::set<std::int32_t>& accessibleWebViewPIDs() const { return m_accessibleWebViewPIDs; }

 private:
  struct Walk;
  struct AnsweredWidget {
    std::int32_t pid;
    AXElement root;
  };
  struct LiveEntry {
    std::string id;
    LiveQuestion question;
  };

  void visit(Walk& walk, std::size_t index);
  void anchoredQuestions(Walk& walk, const CancellationToken& cancel);
  void embeddedQuestions(Walk& walk, const CancellationToken& cancel);
  bool embeddedQuestion(Walk& walk, const AXElement& container, std::size_t surface, bool trusted,
                        ContinuousTime deadline, const CancellationToken& cancel);
  bool isVisualization(const AXElement& element);
  void markStop(const std::vector<std::string>& labels, const std::string& identifier,
                ChatSurface& surface) const;
  static void markComposer(const std::vector<std::string>& labels, ChatSurface& surface);

  AccessibilityApi& m_api;
  const Clock& m_clock;
  AccessibilityReader m_reader;
  std::function<std::string()> m_makeID;
  std::vector<LiveEntry> m_liveQuestions;
  std::vector<AnsweredWidget> m_answeredWidgets;  // oldest first
  std::set<std::int32_t> m_accessibleWebViewPIDs;
};

}  // namespace zembrol
