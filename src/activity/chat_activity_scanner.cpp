/*
 * Finds out which chat applications are generating an answer and which questions with options they
 * show, and presses a chosen option. scan calls inspect for each application; inspect queues the
 * window roots, lets visit sort every node it reaches into surfaces, anchors, headings and
 * embedded web areas, and then runs anchoredQuestions before embeddedQuestions. That order matters
 * because both share doneSurfaces, which keeps a surface with a found question from being searched
 * again by the later pass. The live questions kept from the last scan give cards stable ids, and
 * press needs them to find the application again.
 */
#include "activity/chat_activity_scanner.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_set>
#include <utility>

#include "model/random_id.h"

namespace zembrol {

namespace {

namespace parser = DesktopChatChoiceParser;
using Source = ChatActivityScanner::ChatSurface::Source;

// Entries must be in the form normalizedLabel returns, because they are compared with its output.
// hasStopLabel decides per kind whether the whole label or a part of it must match.
const std::set<std::string>& stopLabels() {
  static const std::set<std::string> labels{
      "stop generating",         "stop streaming",           "stop response",
      "stop the response",       "stop generating response", "stop generating the response",
      "stop streaming response", "остановить генерацию",     "остановить ответ",
      "прервать генерацию",      "прервать ответ",           "остановить генерацию ответа",
      "прекратить генерацию"};
  return labels;
}

// A bare word is weak evidence, so only markStop uses these; its result is later weighed against
// the surface's source and composer.
const std::set<std::string>& shortStopWords() {
  static const std::set<std::string> words{"stop", "остановить", "зупинити", "тоқтату"};
  return words;
}

const std::set<std::string>& composerPlaceholders() {
  static const std::set<std::string> labels{"ask chatgpt", "спросить chatgpt", "запитати chatgpt",
                                            "chatgpt-ден сұрау"};
  return labels;
}

const std::set<std::string>& visualizationLabels() {
  static const std::set<std::string> labels{"interactive visualization",
                                            "интерактивная визуализация"};
  return labels;
}

const std::vector<std::string> kNodeAttributes{"AXRole", "AXChildren"};
// visit reads these by position: enabled at 0, size at 1, labels at 2 to 4, identifier at 5. A
// change of order here needs the same change there.
const std::vector<std::string> kButtonAttributes{"AXEnabled",     "AXSize", "AXTitle",
                                                 "AXDescription", "AXHelp", "AXDOMIdentifier"};
const std::vector<std::string> kFieldAttributes{"AXTitle", "AXDescription", "AXPlaceholderValue",
                                                "AXHelp"};
const std::vector<std::string> kHeadingAttributes{"AXTitle", "AXDescription", "AXValue"};
const std::vector<std::string> kVisualizationAttributes{"AXTitle", "AXDescription", "AXHelp"};

// Takes the half-open range [from, to). Values that are no strings are dropped, so positions in
// the result do not correspond to positions in `values`.
std::vector<std::string> strings(const std::vector<AXValue>& values, std::size_t from = 0,
                                 std::size_t to = SIZE_MAX) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < values.size() && i < to; ++i) {
    if (const std::string* s = axString(values[i])) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> choiceNames(const ChatActivityScanner::LiveQuestion& question) {
  std::vector<std::string> names;
  for (const CollectedNode& choice : question.choices) names.push_back(choice.node.name);
  return names;
}

// Keeps the order, so the index in each node still points to its entry in `collected` after
// parsing.
std::vector<parser::Node> nodesOf(const std::vector<CollectedNode>& collected) {
  std::vector<parser::Node> nodes;
  nodes.reserve(collected.size());
  for (const CollectedNode& pair : collected) nodes.push_back(pair.node);
  return nodes;
}

// The whole text must be a number: "12" and "+3" pass, while "", "-" and "12a" fail. The sign is
// taken off by hand because std::from_chars does not accept a leading plus.
bool parsesAsInteger(const std::string& text, long long& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  if (negative) value = -value;
  return true;
}

}  // namespace

// One app's walk: the visited nodes, the surfaces they fall in, and what was found on the way.
struct ChatActivityScanner::Walk {
  // Parents and surfaces are indices, not pointers, because both vectors grow during the walk and
  // may move their elements. A window root has no parent.
  struct AccessNode {
    AXElement element;
    std::optional<std::size_t> parent;
    std::size_t surface = 0;
  };
  // A node that hints at a question card. A list box is itself the search's starting point, while
  // any other anchor is only a control somewhere inside the card.
  struct Anchor {
    std::size_t index;
    bool isListbox;
  };
  // `trusted` is handed on to parseEmbedded; visit sets it only for web areas recognised as
  // visualizations.
  struct Candidate {
    std::size_t index;
    std::size_t surface;
    bool trusted;
  };

  Application app;
  Kind kind;
  std::vector<ChatSurface> surfaces;
  // Serves as the queue and the record of the walk at once: visit appends children at the end, so
  // the order is breadth first and a parent has a lower index than its children.
  std::vector<AccessNode> nodes;
  // Set by visit for the kinds other than chatGPTWebView, whose state is worked out from the
  // surfaces after the walk.
  bool generating = false;
  std::set<std::size_t> claudeChatSurfaces;
  std::vector<Anchor> anchors;
  std::vector<Candidate> headings;
  std::vector<Candidate> embeddedWebAreas;
  // Surfaces where a question or an already answered widget was found.
  std::set<std::size_t> doneSurfaces;
  std::vector<LiveQuestion> results;
};

AgentProvider ChatActivityScanner::provider(Kind kind) {
  switch (kind) {
    case Kind::claude:
      return AgentProvider::claudeCode;
    case Kind::chatGPT:
    case Kind::chatGPTWebView:
      return AgentProvider::chatGPT;
  }
  return AgentProvider::chatGPT;
}

ChatActivityScanner::ChatActivityScanner(AccessibilityApi& api, const Clock& clock,
                                         std::function<std::string()> makeID)
    : m_api(api), m_clock(clock), m_reader(api, clock), m_makeID(std::move(makeID)) {
  if (!m_makeID) m_makeID = [] { return uniqueUuid(); };
}

ChatActivityScanner::ScanResult ChatActivityScanner::scan(
    const std::vector<Application>& applications, const CancellationToken& cancel) {
  std::set<std::int32_t> pids;
  std::set<std::int32_t> webViewPIDs;
  for (const Application& app : applications) {
    pids.insert(app.pid);
    if (app.kind == Kind::chatGPTWebView) webViewPIDs.insert(app.pid);
  }
  // Forgetting processes that are gone keeps the set small and makes sure that a new process with
  // a reused pid is asked for its tree again. The same goes for the answered widgets below.
  std::erase_if(m_accessibleWebViewPIDs,
                [&](std::int32_t pid) { return !webViewPIDs.contains(pid); });
  std::erase_if(m_answeredWidgets, [&](const AnsweredWidget& w) { return !pids.contains(w.pid); });

  ScanResult result;
  std::vector<LiveEntry> live;
  for (const Application& app : applications) {
    if (cancel.isCancelled()) break;
    Inspection inspection = inspect(app.pid, app.bundleID, app.kind, cancel);
    if (inspection.generating) result.generating.insert(provider(app.kind));
    for (LiveQuestion& question : inspection.questions) {
      // Process, prompt and option names together identify a card from one scan to the next; the
      // selected state is left out, so ticking an option does not give the card a new id.
      const std::vector<std::string> names = choiceNames(question);
      // A card that stays on screen keeps its id although its elements are read anew. Two
      // equal cards on screen at once (two windows of one chat) keep two ids.
      const auto previous =
          std::find_if(m_liveQuestions.begin(), m_liveQuestions.end(), [&](const LiveEntry& entry) {
            return entry.question.app.pid == question.app.pid &&
                   entry.question.prompt == question.prompt &&
                   choiceNames(entry.question) == names &&
                   std::none_of(live.begin(), live.end(),
                                [&](const LiveEntry& taken) { return taken.id == entry.id; });
          });
      std::string id =
          previous != m_liveQuestions.end() ? previous->id : "desktop-chat:" + m_makeID();
      // Must come before the next line, which moves the question away.
      result.questions.push_back(this->question(question, id));
      live.push_back({std::move(id), std::move(question)});
    }
  }
  // Replaced as a whole, so the id of a card that was not found this time is unknown to press from
  // now on.
  m_liveQuestions = std::move(live);
  return result;
}

DesktopChatQuestion ChatActivityScanner::question(const LiveQuestion& live,
                                                  const std::string& id) const {
  DesktopChatQuestion question;
  question.id = id;
  question.provider = provider(live.app.kind);
  question.bundleID = live.app.bundleID;
  question.prompt = live.prompt;
  // The option's id is its position as text, "0" for the first; press parses it back into an
  // index.
  for (std::size_t i = 0; i < live.choices.size(); ++i) {
    question.options.push_back(
        {std::to_string(i), live.choices[i].node.name, live.choices[i].node.selected});
  }
  return question;
}

// Used by scan and again by press, so both see a card through the same steps. Budgets are taken
// per phase: the walk, the anchored search and the embedded search each start their own deadline.
ChatActivityScanner::Inspection ChatActivityScanner::inspect(std::int32_t pid,
                                                             const std::string& bundleID, Kind kind,
                                                             const CancellationToken& cancel) {
  const AXElement application = m_api.applicationElement(pid);
  // Limits how long a single request may wait, since the deadlines are only checked between reads
  // and cannot interrupt one.
  m_api.setMessagingTimeout(application, kMessagingTimeout);
  if (kind == Kind::chatGPTWebView && !m_accessibleWebViewPIDs.contains(pid)) {
    // The Codex app builds its web content's tree only when asked; an app still starting up
    // cannot answer yet and is asked again next scan.
    if (m_api.setAttribute(application, "AXManualAccessibility", true) != kAXCannotComplete) {
      m_accessibleWebViewPIDs.insert(pid);
    }
  }

  Walk walk;
  walk.app = {pid, bundleID, kind};
  walk.kind = kind;
  std::vector<AXElement> roots;
  const auto windowAttribute = [&](const char* name) -> std::optional<AXElement> {
    const auto value = m_api.attribute(application, name);
    if (!value) return std::nullopt;
    if (const AXElement* element = axElement(*value)) return *element;
    return std::nullopt;
  };
  const auto focused = windowAttribute("AXFocusedWindow");
  const auto main = windowAttribute("AXMainWindow");
  // The main window stands in only when there is no focused one. For the claude kind this single
  // window is all that is searched; the other kinds add the rest of their windows below, without
  // repeating one.
  if (focused) {
    roots.push_back(*focused);
  } else if (main) {
    roots.push_back(*main);
  }
  if (kind != Kind::claude) {
    if (const auto windows = m_api.attribute(application, "AXWindows")) {
      if (const auto* list = axElements(*windows)) {
        for (const AXElement& window : *list) {
          if (std::find(roots.begin(), roots.end(), window) == roots.end()) roots.push_back(window);
        }
      }
    }
  }
  const ContinuousTime walkDeadline =
      m_clock.continuousNow() + (kind == Kind::chatGPTWebView ? kCodexWalkBudget : kWalkBudget);
  for (const AXElement& root : roots) {
    // The surface index is taken before the push on the next line, so each root gets a surface of
    // its own. These start with default values, as no URL is known yet.
    walk.nodes.push_back({root, std::nullopt, walk.surfaces.size()});
    walk.surfaces.push_back({});
  }

  // An index is used and the size is read anew each round because visit appends to the vector,
  // which would invalidate iterators.
  for (std::size_t i = 0; i < walk.nodes.size() && i < kMaxVisitedNodes; ++i) {
    if (m_clock.continuousNow() >= walkDeadline) break;
    visit(walk, i);
    if (cancel.isCancelled()) break;
  }

  Inspection inspection;
  // Decided only after the walk, because a stop button may be reached before the composer that
  // shows its surface to be a chat. On a desktop surface both are needed; on a web chat the stop
  // button is enough.
  if (kind == Kind::chatGPTWebView) {
    inspection.generating =
        std::any_of(walk.surfaces.begin(), walk.surfaces.end(), [](const ChatSurface& s) {
          return s.hasStop && ((s.source == Source::desktop && s.hasChatComposer) ||
                               s.source == Source::webChat);
        });
  } else {
    inspection.generating = walk.generating;
  }
  anchoredQuestions(walk, cancel);
  if (kind != Kind::claude) embeddedQuestions(walk, cancel);
  inspection.questions = std::move(walk.results);
  return inspection;
}

// Classifies one node and queues its children. The web area case must come first, since it moves
// the node to a new surface, and everything after it, children included, uses that surface.
void ChatActivityScanner::visit(Walk& walk, std::size_t index) {
  const AXElement element = walk.nodes[index].element;
  const std::vector<AXValue> basics = m_reader.attributes(kNodeAttributes, element);
  const std::string* roleValue = axString(basics[0]);
  const std::string role = roleValue ? *roleValue : std::string();
  const bool claude = walk.kind == Kind::claude;

  if (role == "AXWebArea") {
    const std::optional<WebURL> url = m_reader.url(element);
    // Kept from before the switch: an embedded question is booked on the surface around the web
    // area, not on the one the web area opens.
    const std::size_t enclosing = walk.nodes[index].surface;
    // A web area without a parent is a root and so not embedded in anything.
    if (!claude && walk.nodes[index].parent) {
      bool visualization = isVisualization(element);
      std::optional<std::size_t> ancestor = walk.nodes[index].parent;
      // The visualization label may sit on a wrapper, so a few ancestors are checked too. The
      // climb ends at the border of the enclosing surface, whose outer labels say nothing about
      // this web area.
      for (int level = 0; !visualization && ancestor && level < kMaxVisualizationAncestors;
           ++level) {
        if (walk.nodes[*ancestor].surface != enclosing) break;
        visualization = isVisualization(walk.nodes[*ancestor].element);
        ancestor = walk.nodes[*ancestor].parent;
      }
      if (visualization) {
        walk.embeddedWebAreas.push_back({index, enclosing, true});
      } else if (url && url->absolute == "about:srcdoc") {
        walk.embeddedWebAreas.push_back({index, enclosing, false});
      }
    }
    walk.surfaces.push_back({surfaceSource(url), false, false});
    walk.nodes[index].surface = walk.surfaces.size() - 1;
    if (claude && isClaudeWebChat(url)) walk.claudeChatSurfaces.insert(walk.nodes[index].surface);
  }
  const std::size_t surface = walk.nodes[index].surface;

  if (role == "AXButton") {
    const std::vector<AXValue> values = m_reader.attributes(kButtonAttributes, element);
    const std::vector<std::string> labels = strings(values, 2, 5);
    // Only an explicit false disables a button; a failed read leaves it enabled.
    const bool disabled = axBool(values[0]) == std::optional<bool>(false);
    if (!disabled && AccessibilityReader::isVisibleSize(values[1])) {
      const std::string* domIdentifier = axString(values[5]);
      const std::string identifier = domIdentifier ? *domIdentifier : std::string();
      if (walk.kind == Kind::chatGPTWebView) {
        markStop(labels, identifier, walk.surfaces[surface]);
      } else if (hasStopLabel(labels, walk.kind) ||
                 (walk.kind == Kind::chatGPT && identifier == "composer-stop-button")) {
        walk.generating = true;
      }
    }
    // Stands outside the check above, so a card's control marks the card even while it is
    // disabled, such as before an option has been picked.
    if (walk.claudeChatSurfaces.contains(surface) &&
        std::any_of(labels.begin(), labels.end(), isQuestionCardControl)) {
      walk.anchors.push_back({index, false});
    }
  }
  if (walk.kind == Kind::chatGPTWebView && (role == "AXTextArea" || role == "AXTextField")) {
    markComposer(strings(m_reader.attributes(kFieldAttributes, element)), walk.surfaces[surface]);
  }
  // A heading that reads like a question is only a starting point; embeddedQuestions later looks
  // around it for options.
  if (!claude && role == "AXHeading") {
    const std::vector<std::string> texts =
        strings(m_reader.attributes(kHeadingAttributes, element));
    if (std::any_of(texts.begin(), texts.end(),
                    [](const std::string& t) { return parser::looksLikeQuestion(t); })) {
      walk.headings.push_back({index, surface, false});
    }
  }
  // List boxes count only within claude chats, radio groups and check boxes only for the other
  // kinds.
  if (role == "AXListBox" && walk.claudeChatSurfaces.contains(surface)) {
    walk.anchors.push_back({index, true});
  } else if (!claude && (role == "AXRadioGroup" || role == "AXCheckBox")) {
    walk.anchors.push_back({index, false});
  }

  // Also guards the subtraction below, which is unsigned and would wrap to a huge number if the
  // list were already longer than the limit.
  if (walk.nodes.size() >= kMaxVisitedNodes) return;
  if (const auto* children = axElements(basics[1])) {
    const std::size_t room = kMaxVisitedNodes - walk.nodes.size();
    for (std::size_t i = 0; i < children->size() && i < room; ++i) {
      walk.nodes.push_back({(*children)[i], index, surface});
    }
  }
}

// Climbs from each anchor through its ancestors until a container parses as a question with
// pressable options. The first match is held as a candidate while wider containers are tried,
// because the card's navigation control may lie further out.
void ChatActivityScanner::anchoredQuestions(Walk& walk, const CancellationToken& cancel) {
  const ContinuousTime deadline = m_clock.continuousNow() + kAnchoredBudget;
  std::set<std::size_t> visited;
  // Keyed by node index, so several list boxes below one ancestor cause only one costly read of
  // it. An empty result is cached as well.
  std::map<std::size_t, std::vector<CollectedNode>> cache;
  for (const Walk::Anchor& anchor : walk.anchors) {
    const std::size_t surfaceIndex = walk.nodes[anchor.index].surface;
    // One question per surface is enough for ordinary anchors, but each list box is tried on its
    // own, even after another was found there.
    if (!anchor.isListbox && walk.doneSurfaces.contains(surfaceIndex)) continue;
    if (m_clock.continuousNow() >= deadline || cancel.isCancelled()) break;
    const ChatSurface& surface = walk.surfaces[surfaceIndex];
    bool allowed = false;
    switch (walk.kind) {
      case Kind::chatGPTWebView:
        allowed = surface.source == Source::webChat ||
                  (surface.source == Source::desktop && surface.hasChatComposer);
        break;
      case Kind::chatGPT:
        allowed = surface.source != Source::other;
        break;
      case Kind::claude:
        allowed = walk.claudeChatSurfaces.contains(surfaceIndex);
        break;
    }
    if (!allowed) continue;

    std::optional<LiveQuestion> candidate;
    std::optional<LiveQuestion> result;
    // A list box may be the whole card, so it is tried itself; a lone button or check box cannot
    // be, so the climb starts at its parent.
    std::optional<std::size_t> level = anchor.isListbox ? std::optional<std::size_t>(anchor.index)
                                                        : walk.nodes[anchor.index].parent;
    for (int count = 0; count < kMaxClimbLevels && level;
         ++count, level = walk.nodes[*level].parent) {
      if (walk.nodes[*level].surface != surfaceIndex || m_clock.continuousNow() >= deadline) break;
      // Levels that an earlier anchor has tried are passed over, but the climb goes on above them,
      // and they still count towards kMaxClimbLevels.
      if (!anchor.isListbox && !visited.insert(*level).second) continue;
      const AXElement container = walk.nodes[*level].element;
      auto cached = cache.find(*level);
      if (cached == cache.end()) {
        cached =
            cache.emplace(*level, m_reader.collectNodes(container, deadline, false, cancel)).first;
      }
      const std::vector<CollectedNode>& collected = cached->second;
      // Tells the parser which list box is meant, as a wider container may hold several. If the
      // container's list lacks it, for example because the read came back empty, the next level is
      // tried.
      std::optional<int> listBoxPosition;
      if (anchor.isListbox) {
        const auto position =
            AccessibilityReader::position(walk.nodes[anchor.index].element, collected);
        if (!position) continue;
        listBoxPosition = static_cast<int>(*position);
      }
      const auto parsed =
          parser::parse(nodesOf(collected), walk.kind == Kind::claude, listBoxPosition);
      if (!parsed) continue;
      std::vector<CollectedNode> choices = m_reader.pressableChoices(parsed->options, collected);
      if (choices.empty()) continue;
      LiveQuestion found{walk.app, anchor.isListbox ? walk.nodes[anchor.index].element : container,
                         parsed->prompt, std::move(choices), false};
      // Navigation labels are ignored in the comparison, so a wider container that adds only such
      // a control still counts as the same card. As sets, the names match regardless of order or
      // repetition.
      if (!anchor.isListbox && candidate) {
        const auto names = [](const LiveQuestion& q) {
          const auto kept = withoutNavigationLabels(choiceNames(q));
          return std::set<std::string>(kept.begin(), kept.end());
        };
        // A wider container that shows another question is a neighbour, not this card.
        if (names(*candidate) != names(found) || candidate->prompt != found.prompt) {
          result = std::move(candidate);
          break;
        }
      }
      // A navigation control shows that the container reaches to the card's edge, so this one wins
      // over the narrower candidate and the climb ends.
      if (parser::hasNavigationControl(parsed->options)) {
        result = std::move(found);
        break;
      }
      // Only the innermost match is kept; wider ones with the same content do not replace it.
      if (!candidate) candidate = std::move(found);
    }
    // Reached without a result when the climb ran out of levels, surface or time; the candidate
    // found until then is used.
    if (!result) result = std::move(candidate);
    if (result) {
      walk.results.push_back(std::move(*result));
      walk.doneSurfaces.insert(surfaceIndex);
    }
  }
}

// Tries the embedded web areas first and the question headings after them, each from the last one
// found to the first, all under one deadline.
void ChatActivityScanner::embeddedQuestions(Walk& walk, const CancellationToken& cancel) {
  const ContinuousTime deadline = m_clock.continuousNow() + kEmbeddedBudget;
  // Evaluated anew for each candidate, because embeddedQuestion adds to doneSurfaces as it goes.
  const auto canHold = [&](std::size_t surface) {
    return canHoldEmbeddedQuestion(walk.surfaces[surface], walk.doneSurfaces.contains(surface),
                                   walk.kind);
  };
  for (auto it = walk.embeddedWebAreas.rbegin(); it != walk.embeddedWebAreas.rend(); ++it) {
    if (canHold(it->surface) && m_clock.continuousNow() < deadline) {
      embeddedQuestion(walk, walk.nodes[it->index].element, it->surface, it->trusted, deadline,
                       cancel);
    }
  }
  for (auto it = walk.headings.rbegin(); it != walk.headings.rend(); ++it) {
    if (m_clock.continuousNow() >= deadline || !canHold(it->surface)) continue;
    std::optional<std::size_t> ancestor = walk.nodes[it->index].parent;
    // Starts at the parent, as the options are beside the heading and not below it, and widens
    // until a container parses or the surface ends.
    for (int count = 0; count < kMaxHeadingAncestors && ancestor;
         ++count, ancestor = walk.nodes[*ancestor].parent) {
      if (walk.nodes[*ancestor].surface != it->surface || m_clock.continuousNow() >= deadline)
        break;
      if (embeddedQuestion(walk, walk.nodes[*ancestor].element, it->surface, false, deadline,
                           cancel)) {
        break;
      }
    }
  }
}

// Returns true when the container is a recognised widget, even an answered one that yields no
// question, so that the caller stops widening its search.
bool ChatActivityScanner::embeddedQuestion(Walk& walk, const AXElement& container,
                                           std::size_t surface, bool trusted,
                                           ContinuousTime deadline,
                                           const CancellationToken& cancel) {
  // The container may itself be the embedded web area, which has to be allowed explicitly; web
  // areas further down still make the list empty.
  const std::vector<CollectedNode> collected =
      m_reader.collectNodes(container, deadline, true, cancel);
  const auto parsed = parser::parseEmbedded(nodesOf(collected), trusted);
  if (!parsed) return false;
  std::vector<CollectedNode> choices = m_reader.pressableChoices(parsed->options, collected);
  // Counts pressable options, so a widget with two parsed options of which one cannot be pressed
  // is refused.
  if (choices.size() < 2) return false;
  // Done before the answered check, so an answered widget also closes its surface and is not found
  // again through a heading.
  walk.doneSurfaces.insert(surface);
  const bool answered = std::any_of(m_answeredWidgets.begin(), m_answeredWidgets.end(),
                                    [&](const AnsweredWidget& widget) {
                                      return widget.pid == walk.app.pid && widget.root == container;
                                    });
  if (answered) return true;
  walk.results.push_back({walk.app, container, parsed->prompt, std::move(choices), true});
  return true;
}

// Returns true only if the press was carried out on a card that still matches in provider, bundle,
// prompt and options. Any doubt on the way ends in false without a press.
bool ChatActivityScanner::press(const DesktopChatQuestion& question,
                                const DesktopChatQuestion::Option& option,
                                const CancellationToken& cancel) {
  if (cancel.isCancelled()) return false;
  // Refuses an option taken from another question, since its id is just a position and would fit
  // here too.
  if (std::find(question.options.begin(), question.options.end(), option) ==
      question.options.end()) {
    return false;
  }
  long long index = 0;
  if (!parsesAsInteger(option.id, index)) return false;
  const auto entry = std::find_if(m_liveQuestions.begin(), m_liveQuestions.end(),
                                  [&](const LiveEntry& e) { return e.id == question.id; });
  if (entry == m_liveQuestions.end()) return false;
  const Application app = entry->question.app;
  // The card is read again: a press must land on what the user saw.
  Inspection fresh = inspect(app.pid, app.bundleID, app.kind, cancel);
  for (const LiveQuestion& live : fresh.questions) {
    // Options are rebuilt in the same way as in scan, so a changed name, order or selection since
    // then makes them differ and the card is skipped.
    if (provider(live.app.kind) != question.provider || live.app.bundleID != question.bundleID ||
        live.prompt != question.prompt ||
        this->question(live, question.id).options != question.options) {
      continue;
    }
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || static_cast<std::size_t>(index) >= live.choices.size()) return false;
    if (m_api.performAction(live.choices[static_cast<std::size_t>(index)].element, "AXPress") !=
        kAXSuccess) {
      return false;
    }
    // An embedded widget can stay on screen after the press; remembering its root keeps the next
    // scans from reporting it again. The oldest entry goes first once the list is over its limit.
    if (live.embedded) {
      m_answeredWidgets.push_back({live.app.pid, live.root});
      if (m_answeredWidgets.size() > kMaxAnsweredWidgets)
        m_answeredWidgets.erase(m_answeredWidgets.begin());
    }
    return true;
  }
  return false;
}

// Every https page on the host counts except those whose first path segment is "codex". The host
// must match exactly, so subdomains are not included.
bool ChatActivityScanner::isChatGPTWebChat(const std::optional<WebURL>& url) {
  if (!url || url->scheme != "https" || url->host != kChatGPTWebHost) return false;
  return url->pathSegments.empty() || parser::normalizedLabel(url->pathSegments.front()) != "codex";
}

// "/chat/1", "/new" and "/project/p1/chat/2" qualify, while "/project/p1" and the bare host do
// not.
bool ChatActivityScanner::isClaudeWebChat(const std::optional<WebURL>& url) {
  if (!url || url->scheme != "https" || url->host != kClaudeWebHost || url->pathSegments.empty()) {
    return false;
  }
  const std::string& first = url->pathSegments.front();
  if (first == "chat" || first == "new") return true;
  return first == "project" && std::find(url->pathSegments.begin() + 1, url->pathSegments.end(),
                                         "chat") != url->pathSegments.end();
}

ChatActivityScanner::ChatSurface::Source ChatActivityScanner::surfaceSource(
    const std::optional<WebURL>& url) {
  if (!url) return Source::desktop;
  if (url->scheme == "app" && url->host == "-") return Source::desktop;
  if (isChatGPTWebChat(url)) return Source::webChat;
  return Source::other;
}

// For claude a stop phrase may be part of a longer label, so "stop response now" matches; the
// other kinds need the whole label to be equal.
bool ChatActivityScanner::hasStopLabel(const std::vector<std::string>& labels, Kind kind) {
  for (const std::string& raw : labels) {
    const std::string label = parser::normalizedLabel(raw);
    if (kind == Kind::claude) {
      for (const std::string& stop : stopLabels()) {
        if (label.find(stop) != std::string::npos) return true;
      }
    } else if (stopLabels().contains(label)) {
      return true;
    }
  }
  return false;
}

bool ChatActivityScanner::isQuestionCardControl(const std::string& label) {
  return parser::questionCardControls().contains(parser::normalizedLabel(label));
}

// Without a stop button, a web chat qualifies at once and a desktop surface needs a composer or
// the chatGPT kind. With one, only a desktop surface of the chatGPT kind without a composer
// remains.
bool ChatActivityScanner::canHoldEmbeddedQuestion(const ChatSurface& surface, bool done,
                                                  Kind kind) {
  if (done) return false;
  if (!surface.hasStop) {
    switch (surface.source) {
      case Source::webChat:
        return true;
      case Source::other:
        return false;
      case Source::desktop:
        return surface.hasChatComposer || kind == Kind::chatGPT;
    }
    return false;
  }
  return surface.source == Source::desktop && !surface.hasChatComposer && kind == Kind::chatGPT;
}

// Labels are normalized for the lookup only; those kept retain their spelling and order.
std::vector<std::string> ChatActivityScanner::withoutNavigationLabels(
    const std::vector<std::string>& labels) {
  std::vector<std::string> kept;
  for (const std::string& label : labels) {
    if (!parser::navigationLabels().contains(parser::normalizedLabel(label))) kept.push_back(label);
  }
  return kept;
}

bool ChatActivityScanner::isVisualization(const AXElement& element) {
  for (const std::string& text : strings(m_reader.attributes(kVisualizationAttributes, element))) {
    if (visualizationLabels().contains(parser::normalizedLabel(text))) return true;
  }
  return false;
}

// Only ever sets the flag, so one matching button marks the surface for the whole walk, whatever
// other buttons follow.
void ChatActivityScanner::markStop(const std::vector<std::string>& labels,
                                   const std::string& identifier, ChatSurface& surface) const {
  if (identifier == "composer-stop-button" || hasStopLabel(labels, Kind::chatGPTWebView) ||
      std::any_of(labels.begin(), labels.end(), [](const std::string& label) {
        return shortStopWords().contains(parser::normalizedLabel(label));
      })) {
    surface.hasStop = true;
  }
}

// Like markStop, this never clears its flag. The label must equal a placeholder as a whole, so a
// field with another name, such as a search box, leaves the surface unmarked.
void ChatActivityScanner::markComposer(const std::vector<std::string>& labels,
                                       ChatSurface& surface) {
  if (std::any_of(labels.begin(), labels.end(), [](const std::string& label) {
        return composerPlaceholders().contains(parser::normalizedLabel(label));
      })) {
    surface.hasChatComposer = true;
  }
}

}  // namespace zembrol
