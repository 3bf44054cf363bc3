/*
 * Checks the records built from an agent request and the JSON they are written as. request() gives
 * a baseline that the tests change in a few fields; makeRequestPayload turns it into a payload,
 * makeLiveActivityCard shortens that payload further, and makeHistoryPayload works from the
 * request directly. The JSON tests write records with RemoteCrypto::recordJson and read them back
 * through read(), which is expected to throw RemotePayloadError on a wrong shape. Cut lengths,
 * field order and number forms are compared exactly, so a change to one of them has to be matched
 * here.
 */
#include "remote/remote_payloads.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/text.h"
#include "remote/crypto.h"

namespace zembrol {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

NormalizedAgentRequest request() {
  // The baseline is pending, of medium risk and without an expiry. Tests that need another state,
  // risk or date set it on their own copy.
  NormalizedAgentRequest r;
  r.id = "req-1";
  r.provider = AgentProvider::codex;
  r.sessionID = "s-1";
  r.projectName = "web";
  r.requestType = AgentRequestType::bashCommand;
  r.title = "Run a command";
  r.summary = "ls";
  r.details = "in /home/u/web";
  r.risk = RequestRisk::medium;
  r.scope = "/home/u/web";
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
  r.createdAt = Date(1765000000s);
  r.state = AgentRequestState::pending;
  return r;
}

RemoteOption option(std::string id, std::string kind, std::string title, bool confirm = false) {
  return RemoteOption{std::move(id), std::move(kind), std::move(title), confirm};
}

template <class Record>
Record read(std::string_view text) {
  // Bad JSON syntax throws from parse and a wrong shape throws from get, so the tests that expect
  // RemotePayloadError pass well-formed JSON.
  return Json::parse(text).get<Record>();
}

// ---- request payload and card ------------------------------------------------------------------

TEST(RemoteRequestPayload, FieldsFromTheRequest) {
  NormalizedAgentRequest r = request();
  // Holds a two-character line break and U+202E, which makes a display run the text after it from
  // right to left.
  r.title = "Run\r\n\u202Etxt";
  const auto payload =
      makeRequestPayload(r, {option("0:allowOnce", "allowOnce", "Yes")}, remoteDate(1765000001.5));
  EXPECT_EQ(payload.id, "req-1");
  EXPECT_EQ(payload.provider, "codex");
  EXPECT_EQ(payload.providerName, "Codex");
  // The line break is reduced to '\n', and the direction override is spelled out as its code point
  // between U+27E6 and U+27E7, so a reader sees that it was there.
  EXPECT_EQ(payload.title, "Run\n\u27E6U+202E\u27E7txt");
  EXPECT_EQ(payload.risk, "medium");
  // This is the time passed as argument; the request's own createdAt is 1765000000.
  EXPECT_EQ(payload.createdAt, remoteDate(1765000001.5));
  EXPECT_EQ(payload.requestType, "bashCommand");
  EXPECT_EQ(payload.scope, "/home/u/web");
  EXPECT_EQ(payload.sessionID, "s-1");
  // The options come from the argument: the request itself lists two available decisions.
  EXPECT_EQ(payload.options.size(), 1u);

  NormalizedAgentRequest risky = request();
  risky.summary = "rm -rf /";
  risky.requestType = AgentRequestType::bashCommand;
  EXPECT_FALSE(makeRequestPayload(risky, {}, remoteDate(0)).riskReasons.empty())
      << "reasons are classified afresh";

  r.expiresAt = Date(1765000300s);
  EXPECT_EQ(makeRequestPayload(r, {}, remoteDate(0)).expiresAt, remoteDate(1765000300));
}

TEST(RemoteRequestPayload, NoExpiryIsYear4001InPayloadCardAndJson) {
  const auto payload = makeRequestPayload(request(), {}, remoteDate(1765000000));
  // A request without expiresAt gets a fixed far date instead of an absent field, so a reader of
  // the payload can count on a number.
  EXPECT_EQ(payload.expiresAt, kRemoteFarFuture);
  EXPECT_EQ(makeLiveActivityCard(payload).expiresAt, kRemoteFarFuture);
  const std::string text = RemoteCrypto::recordJson(payload);
  // 64092211200 is midnight UTC on 1 January 4001 in Unix seconds. The comma in the search text
  // shows that the number is written as a plain integer, with no ".0" or exponent after it.
  EXPECT_NE(text.find("\"expiresAt\":64092211200,"), std::string::npos) << text;
  EXPECT_NE(
      RemoteCrypto::recordJson(makeLiveActivityCard(payload)).find("\"expiresAt\":64092211200"),
      std::string::npos);
}

TEST(RemoteRequestPayload, ProjectIsOneShortLine) {
  // Empty lines at the start are skipped, but a line of spaces counts as the first line and trims
  // to nothing, so "  \nweb" falls back to "Phone" and not to "web". The line is trimmed at both
  // ends and cut to 40 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Phone"},
      {"  \nweb", "Phone"},
      {"\n\nweb\napi", "web"},
      {"  web  ", "web"},
      {std::string(50, 'p'), std::string(40, 'p')},
  };
  for (const auto& [name, project] : cases) {
    NormalizedAgentRequest r = request();
    r.projectName = name;
    EXPECT_EQ(makeRequestPayload(r, {}, remoteDate(0)).project, project) << name;
  }
}

TEST(RemoteRequestPayload, LongSummaryIsCutInTheMiddle) {
  NormalizedAgentRequest r = request();
  // Three different letters show which part survives. Of the 10000 characters the first and last
  // 4000 stay, and the marker between them names the 2000 left out.
  const std::string head(4000, 'h'), middle(2000, 'm'), tail(4000, 't');
  r.summary = head + middle + tail;
  const auto payload = makeRequestPayload(r, {}, remoteDate(0));
  EXPECT_EQ(payload.summary,
            head + "\n\u27E6\u2026 2000 characters not shown \u2026\u27E7\n" + tail);
  // The card cuts the payload's summary again, this time from the start only, so its 500
  // characters all come from the head.
  EXPECT_EQ(makeLiveActivityCard(payload).summary, std::string(500, 'h'));

  // The limits are inclusive: 8000 characters of summary stay whole, and so do 1200 of details,
  // while 1201 are changed.
  r.summary = std::string(8000, 'x');
  EXPECT_EQ(makeRequestPayload(r, {}, remoteDate(0)).summary, r.summary);
  r.details = std::string(1201, 'd');
  EXPECT_NE(makeRequestPayload(r, {}, remoteDate(0)).details, r.details);
  r.details = std::string(1200, 'd');
  EXPECT_EQ(makeRequestPayload(r, {}, remoteDate(0)).details, r.details);
}

TEST(RemoteLiveActivityCard, AllowButtonRiskTextAndTitles) {
  const std::string longTitle(100, 'T');
  struct Case {
    const char* name;
    RequestRisk risk;
    std::vector<RemoteOption> options;
    bool canAllow;
    bool hasAllowTitle;
  };
  // canAllow needs an allowOnce option that asks for no confirmation, and a risk below high.
  // allowTitle only needs the option to exist, so the title can be set while canAllow is false.
  const std::vector<Case> cases = {
      {"allowOnce at medium",
       RequestRisk::medium,
       {option("0:allowOnce", "allowOnce", "Yes"), option("1:deny", "deny", "No")},
       true,
       true},
      {"no allowOnce", RequestRisk::low, {option("1:deny", "deny", "No")}, false, false},
      {"allowOnce at high",
       RequestRisk::high,
       {option("0:allowOnce", "allowOnce", "Yes")},
       false,
       true},
      {"allowOnce needing confirmation",
       RequestRisk::low,
       {option("0:allowOnce", "allowOnce", "Yes", true)},
       false,
       true},
  };
  for (const Case& c : cases) {
    NormalizedAgentRequest r = request();
    r.risk = c.risk;
    const auto card = makeLiveActivityCard(makeRequestPayload(r, c.options, remoteDate(0)));
    EXPECT_EQ(card.canAllow, c.canAllow) << c.name;
    EXPECT_EQ(card.allowTitle.has_value(), c.hasAllowTitle) << c.name;
  }

  // The payload is edited after it is built, which shows that the card follows the payload's own
  // fields and does not go back to the request.
  RemoteRequestPayload payload = makeRequestPayload(
      request(),
      {option("0:allowOnce", "allowOnce", longTitle), option("1:deny", "deny", longTitle + "D")},
      remoteDate(0));
  payload.riskReasons = {};
  // No reasons give no text at all, not an empty string.
  EXPECT_EQ(makeLiveActivityCard(payload).riskText, std::nullopt);
  payload.riskReasons = {"a", "b"};
  payload.risk = "destructive";
  const auto card = makeLiveActivityCard(payload);
  EXPECT_EQ(card.riskText, "a \u00B7 b");
  EXPECT_TRUE(card.risky);
  // allowTitle and denyTitle keep the full 100 and 101 characters; the titles inside the card's
  // options are cut to 80. The payload the card was made from is not changed.
  EXPECT_EQ(payload.options[0].title, longTitle);
  EXPECT_EQ(card.allowTitle, longTitle);
  EXPECT_EQ(card.denyTitle, longTitle + "D");
  EXPECT_EQ(card.options[0].title, std::string(80, 'T'));
  // The cut removes the final 'D', so both options now show the same title and the id is what
  // tells them apart.
  EXPECT_EQ(card.options[1].title, std::string(80, 'T'));
  EXPECT_EQ(card.options[1].id, "1:deny");
}

TEST(RemoteLiveActivityCard, CutsCountUserPerceivedCharacters) {
  // Three emoji joined by two U+200D: one character to a reader, but five code points and 18
  // bytes.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  RemoteRequestPayload payload = makeRequestPayload(request(), {}, remoteDate(0));
  // Set on the payload directly, because makeRequestPayload would already cut the project to 40
  // characters and the card's limit of 120 would not be reached.
  payload.project.clear();
  for (int i = 0; i < 130; ++i) payload.project += family;
  const auto card = makeLiveActivityCard(payload);
  EXPECT_EQ(text::graphemeCount(card.project), 120u);
  // 120 whole families are 2160 bytes. A cut that counted bytes or code points could end inside a
  // family and would give another size.
  EXPECT_EQ(card.project.size(), 120 * family.size());
}

// ---- history ------------------------------------------------------------------------------------

TEST(RemoteHistoryPayload, SummaryIsTheStoredTextCutTo300) {
  NormalizedAgentRequest r = request();
  r.projectName = "  two\nlines";
  r.summary = "\x07" + std::string(400, 's');
  const auto history = makeHistoryPayload(r, AgentDecision::allowOnce(), "iphone", remoteDate(5));
  // The control character stays as it is and counts as one of the 300, which leaves room for 299
  // letters.
  EXPECT_EQ(history.summary, "\x07" + std::string(299, 's'));
  // Unlike in the request payload, the project is neither trimmed nor reduced to one line.
  EXPECT_EQ(history.project, "  two\nlines");
  EXPECT_EQ(history.source, "iphone");
  EXPECT_EQ(history.decidedAt, remoteDate(5));
  EXPECT_EQ(history.providerName, "Codex");
  EXPECT_EQ(history.requestType, "bashCommand");
}

TEST(RemoteHistoryPayload, StoredTextThatIsNotUtf8StillSeals) {
  NormalizedAgentRequest r = request();
  // The literal is split because a hex escape takes in as many hex digits as follow: written in
  // one piece, the 'f' of "file" would become part of "\xFE".
  r.summary =
      "cat \xFF\xFE"
      "file";
  // 0xC3 opens a two-byte sequence that never comes, so the text ends in the middle of a
  // character.
  r.projectName = "pro\xC3";
  const auto history = makeHistoryPayload(r, std::nullopt, "mac", remoteDate(0));
  const RemoteCrypto::Bytes key(32, 1);
  // Comparing after seal and open checks what the receiver gets, wherever on the way the
  // replacement is made.
  const auto opened = RemoteCrypto::open<RemoteHistoryPayload>(
      RemoteCrypto::seal(history, key, "hist-req-1"), key, "hist-req-1");
  // Each byte that is not UTF-8 becomes one U+FFFD, and the valid text around it is kept.
  EXPECT_EQ(opened.summary, "cat \uFFFD\uFFFDfile");
  EXPECT_EQ(opened.project, "pro\uFFFD");
}

TEST(RemoteHistoryPayload, ResultRows) {
  using S = AgentRequestState;
  using D = DecisionDeliveryState;
  // Withdrawn, timed out, failed and uncertain requests take their result from the state, whatever
  // the delivery says: failed with providerResolved is still "failed". For an answered request the
  // delivery decides.
  const std::vector<std::tuple<S, D, const char*>> rows = {
      {S::withdrawn, D::failed, "withdrawn"},
      {S::timedOut, D::uncertain, "expired"},
      {S::failed, D::providerResolved, "failed"},
      {S::uncertain, D::failed, "uncertain"},
      {S::answered, D::failed, "failed"},
      {S::answered, D::uncertain, "uncertain"},
      {S::answered, D::providerResolved, "delivered"},
  };
  for (const auto& [state, delivery, result] : rows) {
    NormalizedAgentRequest r = request();
    r.state = state;
    r.deliveryStatus = delivery;
    EXPECT_EQ(makeHistoryPayload(r, std::nullopt, "mac", remoteDate(0)).result, result)
        << rawValue(state) << " " << rawValue(delivery);
  }
}

TEST(RemoteHistoryPayload, DecisionAndAnswerTitle) {
  using Answers = AgentDecision::Answers;
  // Only the first answer can become the title, so "later" never shows. A first answer that is not
  // a string, such as 42, gives no title.
  const JSONValue yes = JSONValue::Object{{"answers", JSONValue::Array{"yes", "later"}}};
  const JSONValue number = JSONValue::Object{{"answers", JSONValue::Array{42}}};
  struct Case {
    const char* name;
    std::optional<AgentDecision> decision;
    const char* expected;
    std::optional<std::string> title;
  };
  // allowForSession is written as "allowSession". grantPermissions and openInAgent read the same
  // as no decision, "none". With several questions the first entry alone is looked at: "a" holds a
  // number, so the "yes" under "b" is not used as title.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "none", std::nullopt},
      {"allowOnce", AgentDecision::allowOnce(), "allowOnce", std::nullopt},
      {"allowForSession", AgentDecision::allowForSession(), "allowSession", std::nullopt},
      {"deny", AgentDecision::deny(), "deny", std::nullopt},
      {"cancel", AgentDecision::cancel(), "cancel", std::nullopt},
      {"grantPermissions", AgentDecision::grantPermissions(JSONValue::Object{}, true), "none",
       std::nullopt},
      {"openInAgent", AgentDecision::openInAgent(), "none", std::nullopt},
      {"answer yes", AgentDecision::answer(Answers{{"q", yes}}), "answer", "yes"},
      {"answer number", AgentDecision::answer(Answers{{"q", number}}), "answer", std::nullopt},
      {"first entry decides", AgentDecision::answer(Answers{{"a", number}, {"b", yes}}), "answer",
       std::nullopt},
      {"empty answer", AgentDecision::answer(Answers{}), "answer", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto history = makeHistoryPayload(request(), c.decision, "mac", remoteDate(0));
    EXPECT_EQ(history.decision, c.expected) << c.name;
    EXPECT_EQ(history.decisionTitle, c.title) << c.name;
  }
  NormalizedAgentRequest timedOut = request();
  timedOut.state = AgentRequestState::timedOut;
  const auto history = makeHistoryPayload(timedOut, std::nullopt, "mac", remoteDate(0));
  // A timeout has no decision to report, so the result field is what sets it apart from other
  // requests with "none".
  EXPECT_EQ(history.decision, "none");
  EXPECT_EQ(history.result, "expired");
}

TEST(RemoteControlPayload, MadeWithoutSignature) {
  EXPECT_EQ(makeControlPayload("enrolled", remoteDate(9)),
            (RemoteControlPayload{"enrolled", remoteDate(9), std::nullopt}));
  // The absent signature is left out of the text and not written as null.
  EXPECT_EQ(RemoteCrypto::recordJson(makeControlPayload("unpair", remoteDate(9.5))),
            R"({"kind":"unpair","at":9.5})");
}

// ---- JSON ---------------------------------------------------------------------------------------

TEST(RemotePayloadJson, WriterIsCompactInFieldOrder) {
  // The sixth value is the device signature, absent here and therefore missing from the text
  // below. The whole date has no ".0", and the '/' in "s/x" is not escaped.
  const RemoteDecisionPayload decision{"r", "0:deny",     false, remoteDate(1765000000),
                                       "n", std::nullopt, "s/x"};
  EXPECT_EQ(
      RemoteCrypto::recordJson(decision),
      R"({"requestID":"r","optionID":"0:deny","confirmedRisk":false,"decidedAt":1765000000,"nonce":"n","riskSignature":"s/x"})");
  // Covers a whole and a fractional date, a window with a reset time and usage with a cost. The
  // two nullopt members must leave no key behind.
  RemoteLimitsPayload limits{remoteDate(1765000000.25),
                             {{"claudeCode",
                               "Claude Code",
                               std::nullopt,
                               {{300, 12.5, remoteDate(1765003600)}},
                               "note",
                               std::nullopt,
                               {{300, 9007199254740993, 0.5}}}}};
  EXPECT_EQ(
      RemoteCrypto::recordJson(limits),
      R"({"updatedAt":1765000000.25,"items":[{"provider":"claudeCode","providerName":"Claude Code","windows":[{"windowMinutes":300,"usedPercent":12.5,"resetsAt":1765003600}],"note":"note","usage":[{"windowMinutes":300,"tokens":9007199254740993,"costUSD":0.5}]}]})");
  // 9007199254740993 is 2^53 + 1. A double would round it to 9007199254740992, so the comparison
  // holds only if the count stays an integer both ways.
  EXPECT_EQ(read<RemoteLimitsPayload>(RemoteCrypto::recordJson(limits)), limits)
      << "64-bit integers survive";
}

TEST(RemotePayloadJson, EveryRecordRoundTrips) {
  // The fraction .125 is a power of two, so the date is exact as a double and can be compared for
  // equality after the round trip.
  const auto payload = makeRequestPayload(
      request(), {option("0:allowOnce", "allowOnce", "Yes \u2705"), option("1:deny", "deny", "No")},
      remoteDate(1765000000.125));
  EXPECT_EQ(read<RemoteRequestPayload>(RemoteCrypto::recordJson(payload)), payload);
  const auto card = makeLiveActivityCard(payload);
  EXPECT_EQ(read<RemoteLiveActivityCard>(RemoteCrypto::recordJson(card)), card);
  const auto history =
      makeHistoryPayload(request(), AgentDecision::deny(), "android", remoteDate(3));
  EXPECT_EQ(read<RemoteHistoryPayload>(RemoteCrypto::recordJson(history)), history);
  // A date before 1970 is a negative number and must survive as well.
  const RemoteEnrollmentPayload enrollment{"AAAA", "BBBB", "Phone", remoteDate(-1.5)};
  EXPECT_EQ(read<RemoteEnrollmentPayload>(RemoteCrypto::recordJson(enrollment)), enrollment);
  const RemoteControlPayload control{"unpair", remoteDate(2), "c2ln"};
  EXPECT_EQ(read<RemoteControlPayload>(RemoteCrypto::recordJson(control)), control);
}

TEST(RemotePayloadJson, ReaderRules) {
  // Has no braces and no nonce, so a test can complete it or leave it faulty.
  const std::string base =
      R"("requestID":"r","optionID":"0:deny","confirmedRisk":false,"decidedAt":1.5)";
  // Optional signatures may be missing or null; unknown keys and any key order are fine.
  const auto read1 =
      read<RemoteDecisionPayload>("{" + base + R"(,"nonce":"n","riskSignature":null,"extra":[1]})");
  EXPECT_EQ(read1.riskSignature, std::nullopt);
  EXPECT_EQ(read1.deviceSignature, std::nullopt);
  EXPECT_EQ(read1.decidedAt, remoteDate(1.5));
  EXPECT_EQ(
      read<RemoteDecisionPayload>(
          R"({"nonce":"n","decidedAt":2,"confirmedRisk":true,"optionID":"o","requestID":"r"})")
          .optionID,
      "o");

  // The objects have one fault each, so a throw can be put down to that member. Types are not
  // converted: 0 is not false, and "1" is not a date.
  const std::vector<std::pair<const char*, std::string>> unreadable = {
      {"no nonce", "{" + base + "}"},
      {"null nonce", "{" + base + R"(,"nonce":null})"},
      {"nonce a number", "{" + base + R"(,"nonce":5})"},
      {"signature a number", "{" + base + R"(,"nonce":"n","deviceSignature":1})"},
      {"confirmedRisk 0",
       R"({"requestID":"r","optionID":"o","confirmedRisk":0,"decidedAt":1,"nonce":"n"})"},
      {"date a string",
       R"({"requestID":"r","optionID":"o","confirmedRisk":true,"decidedAt":"1","nonce":"n"})"},
      {"array", "[]"},
  };
  for (const auto& [name, text] : unreadable) {
    EXPECT_THROW(read<RemoteDecisionPayload>(text), RemotePayloadError) << name;
  }

  // Integers: 300.0 is 300; 300.5 and 2^63 are not integers.
  EXPECT_EQ(
      read<RemoteLimitsPayload::Window>(R"({"windowMinutes":300.0,"usedPercent":1})").windowMinutes,
      300);
  EXPECT_THROW(read<RemoteLimitsPayload::Window>(R"({"windowMinutes":300.5,"usedPercent":1})"),
               RemotePayloadError);
  EXPECT_THROW(
      read<RemoteLimitsPayload::Window>(R"({"windowMinutes":9223372036854775808,"usedPercent":1})"),
      RemotePayloadError);
  // A try block instead of EXPECT_THROW, because the contents of the exception are checked too.
  try {
    read<RemoteRequestPayload>(R"({"id":"r","provider":"codex","providerName":"Codex","project":"p",
      "title":"t","summary":"s","details":"d","risk":"low","riskReasons":[],
      "options":[{"id":"0:deny","kind":"deny","title":"No","requiresConfirmation":"no"}],
      "createdAt":1,"expiresAt":2})");
    ADD_FAILURE() << "read";
  } catch (const RemotePayloadError& e) {
    // The path names the list index and the member, so a fault deep in a payload can be found;
    // what() stays the same short word.
    EXPECT_EQ(e.field(), "options[0].requiresConfirmation");
    EXPECT_STREQ(e.what(), "payload");
  }
}

}  // namespace
}  // namespace zembrol
