/*
 * Checks how a phone's answer to an agent request becomes a decision. offeredOptions lists what
 * may be chosen, decisionForOption maps a chosen id back to its decision, and verifyDecision
 * returns either a decision or a rejection reason. The first three tests use hand-built requests,
 * with a simulated phone supplying signatures for the third; the last opens a stored encrypted
 * answer and runs it through the same verification. The shared fixture redirects HOME around each
 * test and supplies fixed times, so results do not depend on the user's settings or the clock.
 */
#include "remote/remote_answer_checks.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "model/agent_action_wording.h"
#include "remote/crypto.h"
#include "remote_vectors.h"
#include "support/phone_simulator.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Answers = AgentDecision::Answers;
using testing::PhoneSimulator;

// The agents' button words come from their English defaults: no preferred languages and no
// agent settings in a private HOME.
class RemoteAnswerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    saveAndSet("HOME", m_home.str().c_str());
    saveAndSet("XDG_CONFIG_HOME", (m_home.str() + "/.config").c_str());
    AgentActionWording::setEnvironment({});
  }
  // A variable that was unset before the test is unset again rather than left empty, since
  // programs can tell the two apart. Restoring runs in saving order, so each name must be saved
  // only once: a second entry would hold the test's own value and win.
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    AgentActionWording::setEnvironment({});
  }
  void saveAndSet(const char* name, const char* value) {
    const char* old = ::getenv(name);
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer getenv returned.
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }

  // Leaves state and expiry at their defaults, which must count as pending and unexpired at kNow
  // or the accepting rows below would fail. The id has to match the "req-1" that the signed and
  // unsigned payloads carry.
  static NormalizedAgentRequest request(RequestRisk risk, std::vector<AgentDecision> decisions) {
    NormalizedAgentRequest r;
    r.id = "req-1";
    r.provider = AgentProvider::claudeCode;
    r.origin = AgentRequestOrigin::claudeHook;
    r.requestType = AgentRequestType::bashCommand;
    r.risk = risk;
    r.availableDecisions = std::move(decisions);
    r.createdAt = kCreated;
    return r;
  }
  static AgentDecision answer(JSONValue value, std::string key = "q") {
    return AgentDecision::answer(Answers{{std::move(key), std::move(value)}});
  }
  // Builds the stored form of a fixed answer, for example {"answers": ["No, not now"]}. The tests
  // expect that text to come back as the option's label.
  static JSONValue answers(std::string text) {
    return JSONValue::Object{{"answers", JSONValue::Array{std::move(text)}}};
  }

  // Lies 60 s before kNow so the two time limits can be told apart: the lower one counts from
  // creation, the upper one from now. With 120 s of tolerance each way, accepted answers run from
  // 120 s before kCreated to 180 s after it.
  static constexpr Date kCreated{1765000000s};
  static constexpr Date kNow{1765000060s};

  testing::TempDir m_home;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
  // Uses the same pairing as the golden vectors, so its keys must equal the enrolled keys stored
  // there; the last test asserts this.
  PhoneSimulator m_phone{testing::goldenPairing()};
};

// An option id is the decision's position in availableDecisions plus its kind. Positions are not
// renumbered when earlier entries are skipped, so a deny behind two skipped decisions is still
// "2:deny". The last field of O is true where the choice needs confirmation, as for allowOnce at
// destructive risk.
TEST_F(RemoteAnswerChecks, OfferedOptions) {
  using O = RemoteOption;
  const auto all =
      std::vector<AgentDecision>{AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                                 AgentDecision::deny(), AgentDecision::cancel()};
  // Low risk and the full decision list leave the origin as the only reason for the empty result.
  NormalizedAgentRequest desktop = request(RequestRisk::low, all);
  desktop.origin = AgentRequestOrigin::desktopChat;

  // Only a boolean true marks a typed-answer template, which is not offered. The number 1 and
  // false leave an ordinary answer, labelled with its own text even when that is empty; an answer
  // object with no "answers" gets the label "Answer" instead.
  const JSONValue typed = JSONValue::Object{{"answers", JSONValue::Array{""}}, {"typed", true}};
  const JSONValue typedOne = JSONValue::Object{{"answers", JSONValue::Array{""}}, {"typed", 1}};
  const JSONValue typedFalse =
      JSONValue::Object{{"answers", JSONValue::Array{"t"}}, {"typed", false}};

  struct Case {
    const char* name;
    NormalizedAgentRequest request;
    std::vector<O> expected;
  };
  // At high risk the answer's wording decides: "No, not now" needs no confirmation, while "Yes, go
  // ahead" does, as does an answer with no text. A direction-override character in a label is
  // spelled out as a visible code, so it cannot reorder the text shown.
  const std::vector<Case> cases = {
      {"desktop chat offers nothing", desktop, {}},
      {"destructive drops the session allow",
       request(RequestRisk::destructive, all),
       {O{"0:allowOnce", "allowOnce", "Allow once", true}, O{"2:deny", "deny", "Deny", false},
        O{"3:cancel", "cancel", "Cancel", false}}},
      {"medium offers all four",
       request(RequestRisk::medium, all),
       {O{"0:allowOnce", "allowOnce", "Allow once", false},
        O{"1:allowSession", "allowSession", "Allow for this session", false},
        O{"2:deny", "deny", "Deny", false}, O{"3:cancel", "cancel", "Cancel", false}}},
      {"grants and open-in-agent are skipped, positions kept",
       request(RequestRisk::low, {AgentDecision::grantPermissions(JSONValue::Object{}, false),
                                  AgentDecision::openInAgent(), AgentDecision::deny()}),
       {O{"2:deny", "deny", "Deny", false}}},
      {"answers at high risk",
       request(RequestRisk::high, {answer(answers("Yes, go ahead")), answer(answers("No, not now")),
                                   answer(JSONValue::Object{}), answer(answers("Run\u202E"))}),
       {O{"0:answer", "answer", "Yes, go ahead", true},
        O{"1:answer", "answer", "No, not now", false}, O{"2:answer", "answer", "Answer", true},
        O{"3:answer", "answer", "Run\u27E6U+202E\u27E7", true}}},
      {"typed-answer templates",
       request(RequestRisk::low, {answer(typed), answer(typedOne), answer(typedFalse),
                                  AgentDecision::typedAnswerTemplate("q")}),
       {O{"1:answer", "answer", "", false}, O{"2:answer", "answer", "t", false}}},
      {"only the first entry decides a template",
       request(RequestRisk::low,
               {AgentDecision::answer(Answers{{"a", answers("x")}, {"b", typed}}),
                AgentDecision::answer(Answers{{"a", typed}, {"b", answers("y")}})}),
       {O{"0:answer", "answer", "x", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(offeredOptions(c.request), c.expected) << c.name;
}

// Ids must match an offered option exactly, in both position and kind.
TEST_F(RemoteAnswerChecks, OptionToDecision) {
  const auto high = request(
      RequestRisk::high,
      {AgentDecision::allowOnce(), AgentDecision::allowForSession(), AgentDecision::deny()});
  const auto found = decisionForOption("2:deny", high);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->decision, AgentDecision::deny());
  EXPECT_EQ(found->option.id, "2:deny");
  EXPECT_EQ(decisionForOption("0:allowOnce", high)->decision, AgentDecision::allowOnce());
  // "1:allowSession" names a real decision, but high risk withholds it. "02:deny" and
  // "-0:allowOnce" would pass if the position were merely parsed as a number, and "0:deny" if the
  // position were ignored.
  for (const char* id : {"1:allowSession", "0:deny", "02:deny", "2:deny ", "2", "", "-0:allowOnce"})
    EXPECT_FALSE(decisionForOption(id, high)) << id;
}

// Rows that break several rules at once pin the order of the checks: request id, then expiry, then
// nonce. A missing confirmation is likewise reported before missing keys.
TEST_F(RemoteAnswerChecks, VerifyDecisionInOrder) {
  const auto medium =
      request(RequestRisk::medium,
              {AgentDecision::allowOnce(), AgentDecision::deny(), AgentDecision::cancel()});
  const auto high = request(RequestRisk::high, {AgentDecision::allowOnce(), AgentDecision::deny(),
                                                answer(answers("No, not now"))});
  // Expiry equal to the current time already counts as expired.
  NormalizedAgentRequest expired = medium;
  expired.expiresAt = kNow;
  NormalizedAgentRequest answered = medium;
  answered.state = AgentRequestState::answered;
  const DeviceKeys keys = m_phone.keys();
  // Keys are present but cannot be used, so the expected result is badSignature, not the
  // deviceNotEnrolled given when there are no keys at all.
  const DeviceKeys unreadableKeys{RemoteBytes(91, 0x30), RemoteBytes(91, 0x30)};
  const std::set<std::string> seen = {"used"};

  // Time and nonce have fixed defaults, so two calls with the same option and confirmation
  // describe the same answer. Rows that sign a second copy and graft that signature onto the first
  // rely on this.
  auto signedAnswer = [&](std::string option, bool confirmed, Date at = kNow,
                          std::string nonce = "fresh") {
    return m_phone.answer("req-1", std::move(option), confirmed, RemoteDate(at), std::move(nonce));
  };
  auto unsignedAnswer = [&](std::string option, bool confirmed = false) {
    return RemoteDecisionPayload{"req-1", std::move(option), confirmed,   RemoteDate(kNow),
                                 "fresh", std::nullopt,      std::nullopt};
  };
  // Replaces the signature after the payload was built, leaving the other fields as the phone
  // produced them.
  auto withRisk = [](RemoteDecisionPayload p, std::optional<std::string> risk) {
    p.riskSignature = std::move(risk);
    return p;
  };
  auto withDevice = [](RemoteDecisionPayload p, std::optional<std::string> device) {
    p.deviceSignature = std::move(device);
    return p;
  };
  // The id changes after signing, so the signature no longer fits either; the id mismatch must
  // still be the reported reason.
  RemoteDecisionPayload otherRequest = signedAnswer("0:allowOnce", false);
  otherRequest.requestID = "req-2";

  struct Case {
    const char* name;
    RemoteDecisionPayload payload;
    NormalizedAgentRequest request;
    std::optional<DeviceKeys> keys;
    DecisionVerdict expected;
  };
  using R = RemoteRejection;
  // Deny and cancel pass without a signature, and deny even without enrolled keys, so refusing
  // stays possible. allowOnce needs a device signature, and at high risk also confirmation and a
  // risk signature. A refusing answer such as "No, not now" skips those two extras but still needs
  // the device signature. The risk key cannot stand in for the device key, nor can its signature
  // over the plain message serve as the risk signature.
  const std::vector<Case> cases = {
      {"another request, even when expired", otherRequest, expired, keys, R::mismatchedRequest},
      {"expired before the nonce is looked at", signedAnswer("0:allowOnce", false, kNow, "used"),
       expired, keys, R::expired},
      {"no longer pending", signedAnswer("0:allowOnce", false), answered, keys, R::expired},
      {"replay with a valid signature", signedAnswer("0:allowOnce", false, kNow, "used"), medium,
       keys, R::replay},
      {"120 s before creation", signedAnswer("0:allowOnce", false, kCreated - 120s), medium, keys,
       AgentDecision::allowOnce()},
      {"121 s before creation", signedAnswer("0:allowOnce", false, kCreated - 121s), medium, keys,
       R::implausibleTime},
      {"120 s ahead", signedAnswer("0:allowOnce", false, kNow + 120s), medium, keys,
       AgentDecision::allowOnce()},
      {"121 s ahead", signedAnswer("0:allowOnce", false, kNow + 121s), medium, keys,
       R::implausibleTime},
      {"not offered", signedAnswer("1:allowSession", false), high, keys, R::optionNotOffered},
      {"unconfirmed high risk, no keys", unsignedAnswer("0:allowOnce"), high, std::nullopt,
       R::riskNotConfirmed},
      {"no keys: deny", unsignedAnswer("1:deny"), medium, std::nullopt, AgentDecision::deny()},
      {"no keys: allowOnce", unsignedAnswer("0:allowOnce"), medium, std::nullopt,
       R::deviceNotEnrolled},
      {"enrolled deny without signature", unsignedAnswer("1:deny"), medium, keys,
       AgentDecision::deny()},
      {"enrolled cancel without signature", unsignedAnswer("2:cancel"), medium, keys,
       AgentDecision::cancel()},
      {"allowOnce without signature", unsignedAnswer("0:allowOnce"), medium, keys, R::badSignature},
      {"allowOnce signed", signedAnswer("0:allowOnce", false), medium, keys,
       AgentDecision::allowOnce()},
      {"allowOnce signed by the risk key",
       withDevice(
           signedAnswer("0:allowOnce", false),
           m_phone.sign(PhoneSimulator::Key::risk, RemoteCrypto::decisionSigningMessage(
                                                       signedAnswer("0:allowOnce", false), false))),
       medium, keys, R::badSignature},
      {"unreadable stored key", signedAnswer("0:allowOnce", false), medium, unreadableKeys,
       R::badSignature},
      {"risk signature empty", withRisk(signedAnswer("0:allowOnce", true), ""), high, keys,
       R::riskSignatureMissing},
      {"risk signature absent", withRisk(signedAnswer("0:allowOnce", true), std::nullopt), high,
       keys, R::riskSignatureMissing},
      {"risk signature not Base64", withRisk(signedAnswer("0:allowOnce", true), "not base64!"),
       high, keys, R::badSignature},
      {"risk signature over the plain message",
       withRisk(
           signedAnswer("0:allowOnce", true),
           m_phone.sign(PhoneSimulator::Key::risk, RemoteCrypto::decisionSigningMessage(
                                                       signedAnswer("0:allowOnce", true), false))),
       high, keys, R::badSignature},
      {"high risk fully signed", signedAnswer("0:allowOnce", true), high, keys,
       AgentDecision::allowOnce()},
      {"plain-refusal answer still needs the device signature", unsignedAnswer("2:answer"), high,
       keys, R::badSignature},
      {"plain-refusal answer signed, no risk signature",
       withRisk(signedAnswer("2:answer", false), std::nullopt), high, keys,
       answer(answers("No, not now"))},
  };
  for (const Case& c : cases) {
    const DecisionVerdict verdict = verifyDecision(c.payload, c.request, seen, kNow, c.keys);
    // Both branches make the same comparison, which also catches acceptance of the wrong decision;
    // they differ only in what a failure prints.
    if (const auto* rejection = std::get_if<RemoteRejection>(&verdict))
      EXPECT_EQ(verdict, c.expected) << c.name << ": " << rawValue(*rejection);
    else
      EXPECT_EQ(verdict, c.expected) << c.name << ": accepted";
  }
}

// Runs stored bytes through decryption and verification together, so a change to the box format,
// signed message or key encoding shows up even if the simulator changes with it.
TEST_F(RemoteAnswerChecks, GoldenPhoneAnswerOpensVerifiesAndDecides) {
  const auto& g = testing::remoteVectors()["golden"];
  const auto& shape = g["request"];
  NormalizedAgentRequest r =
      request(RequestRisk::high, {AgentDecision::allowOnce(), AgentDecision::deny()});
  r.id = shape["id"].get<std::string>();
  r.createdAt = Date(std::chrono::seconds(shape["createdAt"].get<std::int64_t>()));
  // The risk and decisions above are written by hand, so these asserts stop the test if the vector
  // describes a different request.
  ASSERT_EQ(shape["risk"], "high");
  ASSERT_EQ(shape["decisions"], (nlohmann::json{"allowOnce", "deny"}));
  const Date now{std::chrono::seconds(g["now"].get<std::int64_t>())};

  // The request id is an input to opening the box, so r.id must be taken from the vector first.
  const auto payload = RemoteCrypto::open<RemoteDecisionPayload>(
      testing::fromBase64(g["decisionBox"].get<std::string>()), testing::vectorHex(g["pairingKey"]),
      r.id);
  const auto& enrollment = g["enrollment"];
  const DeviceKeys keys{testing::fromBase64(enrollment["deviceKey"].get<std::string>()),
                        testing::fromBase64(enrollment["riskKey"].get<std::string>())};
  EXPECT_EQ(keys, m_phone.keys());
  EXPECT_EQ(verifyDecision(payload, r, {}, now, keys), DecisionVerdict(AgentDecision::allowOnce()));
  // Only the set of seen nonces differs from the accepted call above, so the replay result comes
  // from the nonce alone. The caller supplies that set.
  EXPECT_EQ(verifyDecision(payload, r, {payload.nonce}, now, keys),
            DecisionVerdict(RemoteRejection::replay));
}

}  // namespace
}  // namespace zembrol
