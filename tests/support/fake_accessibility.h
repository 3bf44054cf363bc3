/*
 * Answers accessibility calls from an in-memory table of elements. Construction loads the fixture
 * in two passes: first each app and element gets a token and its ids, then the JSON attribute
 * values become AXValues, so a reference may name an element that is loaded later. Handles given
 * out carry a token, which find() turns back into a table entry, and spend() charges the call to
 * the clock before the answer is chosen. One mutex guards the state that changes after
 * construction, so a test can alter elements or read counters while another thread makes calls.
 */
#pragma once
// A made-up set of applications with element trees, read from JSON (tests/fixtures/
// accessibility/*.json or built in the test). Each call costs time on a ManualClock, so the
// scanner's budgets and the messaging time-out run without sleeping; it records every
// permission prompt, manual-accessibility switch and press.
//
// Fixture form:
//   {"trusted": true, "costPerCall": 0.001,
//    "apps": [{"pid": 41, "focusedWindow": "w1", "mainWindow": "w1", "windows": [element...],
//              "manualAccessibility": [-25204, 0]}]}
// An element: {"id": "w1", "role": "AXWindow", "title": "...", "description": "...",
//   "help": "...", "value": ..., "placeholder": "...", "dom": "...", "identifier": "...",
//   "url": "https://...", "enabled": false, "size": [1, 40], "selected": true,
//   "attributes": {"AXName": value}, "failing": ["AXEnabled"], "multiFails": true,
//   "actions": ["AXPress"], "actionsFail": true, "pressStatus": -25200, "cost": 0.2,
//   "children": [element...]}
// Attribute values: strings, bools, integers, numbers, null, {"url": s}, {"size": [w, h]},
// {"point": [x, y]}, {"ref": id} and arrays of {"ref": id}. Buttons, radio buttons, check
// boxes and "ask-user-option-" elements can be pressed unless "actions" says otherwise.

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "support/manual_clock.h"

namespace zembrol::testing {

class FakeAccessibility final : public AccessibilityApi {
 public:
  // Marks the handles made here; find() refuses a handle with another tree number.
  static constexpr std::uint64_t kTree = 7;

  // Keeps a reference to the clock, which must outlive this object. No lock is taken, as no other
  // thread can hold the object yet.
  FakeAccessibility(const nlohmann::json& fixture, ManualClock& clock) : m_clock(clock) {
    m_trusted = fixture.value("trusted", true);
    m_costPerCall = fixture.value("costPerCall", 0.0);
    m_elements.emplace_back();  // token 0: no element
    for (const auto& app : fixture.value("apps", nlohmann::json::array())) addApp(app);
    // Must come after the last addApp: a reference is looked up in m_ids, and an id that is not
    // there yet would become an empty element.
    resolveReferences();
  }

  // Throws when the file cannot be opened or parsed. The JSON is returned unloaded, so a test can
  // edit it before it constructs the fake.
  static nlohmann::json fixture(const std::string& name) {
    std::ifstream in(std::string(ZEMBROL_FIXTURES_DIR) + "/accessibility/" + name);
    if (!in) throw std::runtime_error("no fixture " + name);
    return nlohmann::json::parse(in);
  }

  // --- what the test controls and reads --------------------------------------------------
  void setTrusted(bool trusted) {
    std::lock_guard lock(m_mutex);
    m_trusted = trusted;
  }
  // An element with a "cost" of its own keeps that cost.
  void setCostPerCall(double seconds) {
    std::lock_guard lock(m_mutex);
    m_costPerCall = seconds;
  }
  // Sets an attribute of element `id` (or "pid:id"); the short keys of the fixture work too.
  void change(const std::string& id, const std::string& key, const nlohmann::json& value) {
    std::lock_guard lock(m_mutex);
    // Both lookups throw std::out_of_range for an unknown id, so a misspelt id fails the test at
    // once.
    Element& element = m_elements.at(m_ids.at(id));
    element.raw[attributeName(key)] = value;
    // Unlike loading, this does not wrap short forms: a URL has to be given as {"url": s} and a
    // size as {"size": [w, h]}. A reference is resolved here and now, against the ids of the
    // element's own app first.
    element.values[attributeName(key)] = toValue(value, element.pid);
  }
  // Removes element `id` from its parent's children.
  void remove(const std::string& id) {
    std::lock_guard lock(m_mutex);
    // The element is unlinked, not deleted: its token and ids stay valid, and a handle taken
    // earlier still gets answers. Only AXChildren lists are searched, so a window stays in its
    // application's AXWindows.
    const std::uint64_t token = m_ids.at(id);
    for (Element& element : m_elements) {
      auto it = element.values.find("AXChildren");
      if (it == element.values.end()) continue;
      if (auto* children = std::get_if<std::vector<AXElement>>(&it->second)) {
        std::erase(*children, AXElement(kTree, token));
      }
    }
  }
  AXElement element(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return AXElement(kTree, m_ids.at(id));
  }
  // Token 0 has an empty id, so the result is empty for it as well as for a token beyond the
  // table.
  std::string idOf(const AXElement& element) const {
    std::lock_guard lock(m_mutex);
    return element.token() < m_elements.size() ? m_elements[element.token()].id : std::string();
  }
  std::vector<std::string> presses() const {
    std::lock_guard lock(m_mutex);
    return m_presses;
  }
  int prompts() const {
    std::lock_guard lock(m_mutex);
    return m_prompts;
  }
  int trustChecks() const {
    std::lock_guard lock(m_mutex);
    return m_trustChecks;
  }
  // Reads of attributes and actions, of any element.
  int reads() const {
    // The counter is raised in spend(): a batch read counts once however many names it asks for,
    // calls that time out count, and so do setAttribute and performAction.
    std::lock_guard lock(m_mutex);
    return m_reads;
  }
  int manualAccessibilityCalls(std::int32_t pid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_manualCalls.find(pid);
    return it == m_manualCalls.end() ? 0 : it->second;
  }

  // --- AccessibilityApi ---------------------------------------------------------------
  bool isProcessTrusted(bool prompt) override {
    // Costs no clock time and is not part of reads(). A prompt is counted even when the process is
    // trusted already.
    std::lock_guard lock(m_mutex);
    ++m_trustChecks;
    if (prompt) ++m_prompts;
    return m_trusted;
  }
  AXElement applicationElement(std::int32_t pid) override {
    std::lock_guard lock(m_mutex);
    auto it = m_apps.find(pid);
    return it == m_apps.end() ? AXElement() : AXElement(kTree, it->second);
  }
  void setMessagingTimeout(const AXElement& application,
                           std::chrono::duration<double> timeout) override {
    std::lock_guard lock(m_mutex);
    // Stored under the pid, so the limit holds for calls on every element of that application, not
    // just on the handle passed in.
    if (const Element* element = find(application)) m_timeouts[element->pid] = timeout.count();
  }
  std::optional<AXValue> attribute(const AXElement& handle, const std::string& name) override {
    std::lock_guard lock(m_mutex);
    const Element* element = find(handle);
    // The time is spent before the name is looked at, so a failing or absent attribute costs as
    // much as one that is found.
    if (!element || !spend(*element)) return std::nullopt;
    if (element->failing.contains(name)) return std::nullopt;
    auto it = element->values.find(name);
    if (it == element->values.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<AXValue>> attributes(const AXElement& handle,
                                                 const std::vector<std::string>& names) override {
    std::lock_guard lock(m_mutex);
    const Element* element = find(handle);
    // The whole batch is charged as one call, whatever the number of names. With multiFails the
    // time is spent and then nothing is returned, while single attribute() reads of the same
    // element can still succeed.
    if (!element || !spend(*element) || element->multiFails) return std::nullopt;
    std::vector<AXValue> values;
    for (const std::string& name : names) {
      auto it = element->values.find(name);
      if (element->failing.contains(name) || it == element->values.end()) {
        // A failed name keeps its place as an error value, so the result has the length and order
        // of the names asked for.
        values.emplace_back(AXErrorValue{kAXAttributeUnsupported});
      } else {
        values.push_back(it->second);
      }
    }
    return values;
  }
  AXStatus setAttribute(const AXElement& handle, const std::string& name, bool) override {
    std::lock_guard lock(m_mutex);
    const Element* element = find(handle);
    if (!element || !spend(*element)) return kAXFailure;
    if (name != "AXManualAccessibility" || !element->isApp) return kAXAttributeUnsupported;
    // Counts from 0 and only for calls that reach this point: a call that timed out or named
    // another attribute does not use up a status.
    const int call = m_manualCalls[element->pid]++;
    const auto& statuses = element->manualStatuses;
    if (statuses.empty()) return kAXSuccess;
    // The last status repeats once the list is used up. With [-25204, 0] the first call gets
    // -25204 and the second and later ones get 0.
    return statuses[std::min<std::size_t>(static_cast<std::size_t>(call), statuses.size() - 1)];
  }
  std::optional<std::vector<std::string>> actionNames(const AXElement& handle) override {
    std::lock_guard lock(m_mutex);
    const Element* element = find(handle);
    if (!element || !spend(*element) || element->actionsFail) return std::nullopt;
    return element->actions;
  }
  AXStatus performAction(const AXElement& handle, const std::string& action) override {
    std::lock_guard lock(m_mutex);
    const Element* element = find(handle);
    if (!element || !spend(*element)) return kAXFailure;
    // An action the element does not list fails after its time was spent, and is not recorded as a
    // press.
    if (std::find(element->actions.begin(), element->actions.end(), action) ==
        element->actions.end()) {
      return kAXFailure;
    }
    // Only a successful press is recorded; with a "pressStatus" that is an error, the caller gets
    // the error and presses() stays as it was.
    if (element->pressStatus == kAXSuccess) m_presses.push_back(element->id);
    return element->pressStatus;
  }

 private:
  struct Element {
    std::string id;
    std::int32_t pid = 0;
    bool isApp = false;
    // The fixture's JSON under full attribute names. The second loading pass turns it into
    // `values`, which is what the calls read.
    nlohmann::json raw = nlohmann::json::object();
    std::map<std::string, AXValue> values;
    std::set<std::string> failing;
    bool multiFails = false;
    bool actionsFail = false;
    std::vector<std::string> actions;
    AXStatus pressStatus = kAXSuccess;
    // Seconds for each call on this element; when unset, m_costPerCall applies.
    std::optional<double> cost;
    // Filled for application elements only; when empty, the manual-accessibility switch succeeds
    // each time.
    std::vector<AXStatus> manualStatuses;
  };

  static std::string attributeName(const std::string& key) {
    static const std::map<std::string, std::string> shortKeys{{"role", "AXRole"},
                                                              {"title", "AXTitle"},
                                                              {"description", "AXDescription"},
                                                              {"help", "AXHelp"},
                                                              {"value", "AXValue"},
                                                              {"placeholder", "AXPlaceholderValue"},
                                                              {"dom", "AXDOMIdentifier"},
                                                              {"identifier", "AXIdentifier"},
                                                              {"url", "AXURL"},
                                                              {"enabled", "AXEnabled"},
                                                              {"size", "AXSize"},
                                                              {"selected", "AXSelected"}};
    auto it = shortKeys.find(key);
    // A key that is not in the table is taken to be a full attribute name already.
    return it == shortKeys.end() ? key : it->second;
  }

  // {"ref": id} stays a reference until every element is known.
  AXValue toValue(const nlohmann::json& j, std::int32_t pid) const {
    if (j.is_null()) return std::monostate();
    if (j.is_boolean()) return j.get<bool>();
    // Has to precede is_number(), which is true for integers too and would turn them into doubles.
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && j.contains("url")) return AXURL{j["url"].get<std::string>()};
    if (j.is_object() && j.contains("size")) return AXSize{j["size"][0], j["size"][1]};
    if (j.is_object() && j.contains("point")) return AXOtherValue{};
    if (j.is_object() && j.contains("ref")) return reference(j["ref"], pid);
    if (j.is_array()) {
      std::vector<AXElement> list;
      // An array can hold references only; an item without "ref" throws. An empty array gives an
      // empty element list.
      for (const auto& item : j) list.push_back(reference(item.at("ref"), pid));
      return list;
    }
    throw std::runtime_error("fixture value not understood: " + j.dump());
  }
  AXElement reference(const nlohmann::json& id, std::int32_t pid) const {
    // The app's own id comes first, so two apps can both have a "w1". The second lookup also
    // reaches other apps: from pid 41, "42:w1" is not found as "41:42:w1" but is found as "42:w1".
    // An id found neither way gives an empty element, not an error.
    auto it = m_ids.find(std::to_string(pid) + ":" + id.get<std::string>());
    if (it == m_ids.end()) it = m_ids.find(id.get<std::string>());
    return it == m_ids.end() ? AXElement() : AXElement(kTree, it->second);
  }

  // Adds the element and, by recursion, its children, and returns its token. Attributes stay raw
  // JSON here; resolveReferences converts them later.
  std::uint64_t addElement(const nlohmann::json& j, std::int32_t pid) {
    if (!j.is_object()) throw std::runtime_error("fixture element is no object: " + j.dump());
    // The token is the index of the entry added next. Entries are never erased, so it stays valid
    // for the life of the object.
    const std::uint64_t token = m_elements.size();
    m_elements.emplace_back();
    std::string id = j.value("id", "#" + std::to_string(token));
    // Ids are unique within an app; "pid:id" names an element of a given app, a bare id the
    // first one loaded.
    if (!m_ids.emplace(std::to_string(pid) + ":" + id, token).second) {
      throw std::runtime_error("fixture id twice: " + id);
    }
    // emplace leaves an existing entry alone, which is what gives a bare id to the first element
    // loaded with it.
    m_ids.emplace(id, token);
    {
      // This reference must not be used past the inner block: adding the children grows m_elements
      // and may move its entries.
      Element& e = m_elements[token];
      e.id = id;
      e.pid = pid;
      for (const auto& [key, value] : j.items()) {
        if (key == "id" || key == "children" || key == "attributes" || key == "failing" ||
            key == "multiFails" || key == "actions" || key == "actionsFail" ||
            key == "pressStatus" || key == "cost") {
          continue;
        }
        // Short forms are wrapped in the tagged objects toValue knows. Unwrapped, the URL would
        // become a plain string, and the size array would be read as a list of references and
        // throw.
        if (key == "url" && value.is_string()) {
          e.raw["AXURL"] = nlohmann::json{{"url", value}};
        } else if (key == "size" && value.is_array()) {
          e.raw["AXSize"] = nlohmann::json{{"size", value}};
        } else {
          e.raw[attributeName(key)] = value;
        }
      }
      const nlohmann::json attributes = j.value("attributes", nlohmann::json::object());
      // Runs after the short keys, so an entry in "attributes" replaces a short key for the same
      // attribute. Names are used as written, without the short-key table.
      for (const auto& [key, value] : attributes.items()) e.raw[key] = value;
      for (const auto& name : j.value("failing", nlohmann::json::array())) e.failing.insert(name);
      e.multiFails = j.value("multiFails", false);
      e.actionsFail = j.value("actionsFail", false);
      e.pressStatus = j.value("pressStatus", kAXSuccess);
      if (j.contains("cost")) e.cost = j["cost"].get<double>();
      const std::string role = j.value("role", "");
      const std::string dom = j.value("dom", "");
      // A given list replaces the default even when it is empty, which makes a button that cannot
      // be pressed.
      if (j.contains("actions")) {
        e.actions = j["actions"].get<std::vector<std::string>>();
      } else if (role == "AXButton" || role == "AXRadioButton" || role == "AXCheckBox" ||
                 dom.starts_with("ask-user-option-")) {
        e.actions = {"AXPress"};
      }
    }
    if (j.contains("children")) {
      if (!j["children"].is_array()) throw std::runtime_error("children must be a list");
      nlohmann::json refs = nlohmann::json::array();
      for (const auto& child : j["children"]) {
        const std::uint64_t childToken = addElement(child, pid);
        refs.push_back({{"ref", m_elements[childToken].id}});
      }
      // Indexed anew because the recursion may have moved the entries. This replaces an AXChildren
      // given under "attributes".
      m_elements[token].raw["AXChildren"] = refs;
    }
    return token;
  }

  // Builds a fixture element for the application itself, with the id "app-<pid>", and loads it
  // through addElement like the others, then loads its windows.
  void addApp(const nlohmann::json& app) {
    const std::int32_t pid = app.at("pid");
    nlohmann::json element = {{"id", "app-" + std::to_string(pid)}, {"role", "AXApplication"}};
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& window : app.value("windows", nlohmann::json::array())) {
      // Each window needs an explicit "id", since this reference is written before the window is
      // loaded; at() throws without one.
      windows.push_back({{"ref", window.at("id")}});
    }
    element["attributes"] = app.value("attributes", nlohmann::json::object());
    // An AXWindows given in the app's "attributes" wins over the list made from "windows". For the
    // focused and main window it is the other way round.
    if (!element["attributes"].contains("AXWindows")) element["attributes"]["AXWindows"] = windows;
    if (app.contains("focusedWindow")) {
      element["attributes"]["AXFocusedWindow"] = {{"ref", app["focusedWindow"]}};
    }
    if (app.contains("mainWindow"))
      element["attributes"]["AXMainWindow"] = {{"ref", app["mainWindow"]}};
    if (app.contains("failing")) element["failing"] = app["failing"];
    const std::uint64_t token = addElement(element, pid);
    m_elements[token].isApp = true;
    for (const auto& status : app.value("manualAccessibility", nlohmann::json::array())) {
      m_elements[token].manualStatuses.push_back(status.get<int>());
    }
    m_apps[pid] = token;
    for (const auto& window : app.value("windows", nlohmann::json::array()))
      addElement(window, pid);
  }

  void resolveReferences() {
    for (Element& element : m_elements) {
      for (const auto& [name, raw] : element.raw.items()) {
        // After this pass the calls read `values` alone; only change() and remove() alter them.
        element.values[name] = toValue(raw, element.pid);
      }
    }
  }

  // The caller must hold m_mutex. The pointer stays valid because the table does not grow after
  // construction. Token 0 is refused, as it stands for no element.
  const Element* find(const AXElement& handle) const {
    if (handle.tree() != kTree || handle.token() == 0 || handle.token() >= m_elements.size()) {
      return nullptr;
    }
    return &m_elements[handle.token()];
  }

  // Moves the clock by the call's cost; a call slower than the messaging time-out gives up
  // when the time-out has passed.
  bool spend(const Element& element) {
    // The caller must hold m_mutex, which also keeps the counter and the clock step together.
    ++m_reads;
    const double cost = element.cost.value_or(m_costPerCall);
    auto timeout = m_timeouts.find(element.pid);
    // Six seconds apply until setMessagingTimeout is called for the pid.
    const double limit = timeout == m_timeouts.end() ? 6.0 : timeout->second;
    m_clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(cost, limit))));
    // A cost equal to the limit still succeeds. With a cost of 0.2 and a time-out of 0.05 the
    // clock moves 0.05 and the call fails.
    return cost <= limit;
  }

  ManualClock& m_clock;
  // Not recursive: the public methods lock it once, and the private helpers they call must not
  // lock it again.
  mutable std::mutex m_mutex;
  bool m_trusted = true;
  double m_costPerCall = 0;
  std::vector<Element> m_elements;
  // Holds "pid:id" for each element, and the bare id for the first element that uses it.
  std::map<std::string, std::uint64_t> m_ids;
  std::map<std::int32_t, std::uint64_t> m_apps;
  std::map<std::int32_t, double> m_timeouts;
  std::map<std::int32_t, int> m_manualCalls;
  std::vector<std::string> m_presses;
  int m_prompts = 0;
  int m_trustChecks = 0;
  int m_reads = 0;
};

}  // namespace zembrol::testing
