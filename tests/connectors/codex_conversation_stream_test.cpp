/*
 * Exercises a mirror of a conversation's request list that is kept up to date by change messages.
 * A snapshot replaces the list and the revision outright, while a patches message is first held
 * against the mirror's revision and may be turned down as a whole. Streams mostly start from
 * twoRequests() at revision 5, and patches() builds messages whose defaults fit that revision. A
 * patch reaches the list when its path begins with "requests"; the outcome returned by apply()
 * tells the caller whether to look at the list again or to resync. The last test calls
 * applyPatch() directly on plain json, without a stream.
 */
#include "connectors/codex_conversation_stream.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

using json = nlohmann::json;
using Outcome = CodexConversationStream::Outcome;

// The nested params.reason gives the deep paths something to replace. Braces holding only pairs
// that start with a string become a json object and other braces an array, so {"requests", 0}
// further down is an array of two path steps.
const json kFirst = {{"id", 1},
                     {"method", "item/commandExecution/requestApproval"},
                     {"params", {{"reason", "build"}, {"command", "make"}}}};
const json kSecond = {
    {"id", 2}, {"method", "item/fileChange/requestApproval"}, {"params", json::object()}};
// Has no params at all and still passes as a request, because it is an object.
const json kNew = {{"id", 3}, {"method", "item/tool/requestUserInput"}};

// A stream at revision 5 holding the two requests.
CodexConversationStream twoRequests() {
  CodexConversationStream stream;
  stream.revision = 5;
  // The order matters: paths in the tests address kFirst as position 0 and kSecond as position 1.
  stream.requests = {kFirst, kSecond};
  return stream;
}

// The defaults take a twoRequests() stream from revision 5 to 6. Passing std::nullopt leaves the
// key out of the message altogether instead of sending null.
json patches(json list, std::optional<int> base = 5, std::optional<int> revision = 6) {
  json change{{"type", "patches"}, {"patches", std::move(list)}};
  if (base) change["baseRevision"] = *base;
  if (revision) change["revision"] = *revision;
  return change;
}

TEST(CodexConversationStreamTest, SnapshotsReplaceTheListAndAlwaysReportAChange) {
  CodexConversationStream stream = twoRequests();
  // Without a conversationState the snapshot holds no requests, so the two old ones are dropped.
  EXPECT_EQ(stream.apply({{"type", "snapshot"}, {"revision", 9}}), Outcome::changed);
  EXPECT_TRUE(stream.requests.empty());
  EXPECT_EQ(stream.revision, 9);

  const json state{{"requests", {kSecond}}, {"title", "t"}};
  EXPECT_EQ(stream.apply({{"type", "snapshot"}, {"revision", 10}, {"conversationState", state}}),
            Outcome::changed);
  EXPECT_EQ(stream.requests, std::vector<json>{kSecond});
  EXPECT_EQ(stream.apply({{"type", "snapshot"}, {"revision", 10}, {"conversationState", state}}),
            Outcome::changed)
      << "the same list again still counts as a change";

  // No integer revision clears it; a list holding a non-object is no list.
  EXPECT_EQ(stream.apply({{"type", "snapshot"},
                          {"revision", "11"},
                          {"conversationState", {{"requests", {kFirst, 7}}}}}),
            Outcome::changed);
  // The text "11" is not read as a number. With the revision gone, the mirror is in the state in
  // which it takes patches of any base.
  EXPECT_EQ(stream.revision, std::nullopt);
  // kFirst is a proper request but goes too: the 7 beside it spoils the whole list.
  EXPECT_TRUE(stream.requests.empty());
}

TEST(CodexConversationStreamTest, PatchesAgainstAnotherRevisionAskForAResync) {
  // Base 4 is not the stream's 5, and that alone turns down a patch that could otherwise be
  // applied to the list.
  const json removeFirst = patches({{{"op", "remove"}, {"path", {"requests", 0}}}}, 4, 6);
  CodexConversationStream stream = twoRequests();
  EXPECT_EQ(stream.apply(removeFirst), Outcome::resync);
  EXPECT_EQ(stream, twoRequests()) << "nothing changed, not even the revision";

  CodexConversationStream fresh;
  fresh.requests = {kFirst, kSecond};
  EXPECT_EQ(fresh.apply(removeFirst), Outcome::changed)
      << "a mirror with no revision takes any base";
  EXPECT_EQ(fresh.requests, std::vector<json>{kSecond});
  EXPECT_EQ(fresh.revision, 6);

  // A message that names no base is applied even though this stream does have a revision to
  // compare.
  CodexConversationStream noBase = twoRequests();
  EXPECT_EQ(noBase.apply(patches({{{"op", "remove"}, {"path", {"requests", 0}}}}, std::nullopt)),
            Outcome::changed);
}

// Every case must report a change and reach revision 6, even where the list ends up as it was. A
// caller therefore can't take the outcome changed as proof that the list differs.
TEST(CodexConversationStreamTest, PatchesOnTheRequestList) {
  json firstWithOtherReason = kFirst;
  firstWithOtherReason["params"]["reason"] = "deploy";
  json secondWithNote = kSecond;
  secondWithNote["note"] = "n";
  const json bare{{"id", 4}};
  struct Case {
    const char* name;
    json patch;
    std::vector<json> expected;
  };
  // On a list of two, an add position is clamped: 99 becomes 2 and appends, -3 becomes 0. Remove
  // and replace are not clamped, so 5, or 2 as the position just past the end, leaves the list
  // alone. The text "1" and the number 0.0 count as positions, "one" does not. At an array
  // position test, move and copy do nothing, yet at an object member test and copy set the value
  // just as add does. A missing member on the way is not created.
  const Case cases[] = {
      {"add at the front",
       {{"op", "add"}, {"path", {"requests", 0}}, {"value", kNew}},
       {kNew, kFirst, kSecond}},
      {"add past the end appends",
       {{"op", "add"}, {"path", {"requests", 99}}, {"value", kNew}},
       {kFirst, kSecond, kNew}},
      {"add before the start goes first",
       {{"op", "add"}, {"path", {"requests", -3}}, {"value", kNew}},
       {kNew, kFirst, kSecond}},
      {"remove by decimal text", {{"op", "remove"}, {"path", {"requests", "1"}}}, {kFirst}},
      {"remove by a number's whole part",
       {{"op", "remove"}, {"path", {"requests", 0.0}}},
       {kSecond}},
      {"remove outside the list", {{"op", "remove"}, {"path", {"requests", 5}}}, {kFirst, kSecond}},
      {"remove by a key that is no position",
       {{"op", "remove"}, {"path", {"requests", "one"}}},
       {kFirst, kSecond}},
      {"replace one member deep inside",
       {{"op", "replace"}, {"path", {"requests", 0, "params", "reason"}}, {"value", "deploy"}},
       {firstWithOtherReason, kSecond}},
      {"replace under a missing member",
       {{"op", "replace"}, {"path", {"requests", 1, "missing", "reason"}}, {"value", "x"}},
       {kFirst, kSecond}},
      {"replace a whole request",
       {{"op", "replace"}, {"path", {"requests", "1"}}, {"value", bare}},
       {kFirst, bare}},
      {"replace outside the list",
       {{"op", "replace"}, {"path", {"requests", 2}}, {"value", bare}},
       {kFirst, kSecond}},
      {"add at an object member replaces it",
       {{"op", "add"}, {"path", {"requests", 0, "params", "reason"}}, {"value", "deploy"}},
       {firstWithOtherReason, kSecond}},
      {"test at an array position",
       {{"op", "test"}, {"path", {"requests", 0}}, {"value", bare}},
       {kFirst, kSecond}},
      {"move at an array position",
       {{"op", "move"}, {"path", {"requests", 1}}, {"value", bare}},
       {kFirst, kSecond}},
      {"copy at an array position",
       {{"op", "copy"}, {"path", {"requests", 0}}, {"value", bare}},
       {kFirst, kSecond}},
      {"test at an object member sets it",
       {{"op", "test"}, {"path", {"requests", 1, "note"}}, {"value", "n"}},
       {kFirst, secondWithNote}},
      {"copy at an object member sets it",
       {{"op", "copy"}, {"path", {"requests", 1, "note"}}, {"value", "n"}},
       {kFirst, secondWithNote}},
      {"an object key on the list",
       {{"op", "add"}, {"path", {"requests", "x", "y"}}, {"value", 1}},
       {kFirst, kSecond}},
      {"a patch with no op", {{"path", {"requests", 0}}, {"value", bare}}, {kFirst, kSecond}},
  };
  for (const Case& c : cases) {
    CodexConversationStream stream = twoRequests();
    // json::array makes a list of one explicitly, since bare braces around a single json value can
    // also be taken as a copy of that value.
    EXPECT_EQ(stream.apply(patches(json::array({c.patch}))), Outcome::changed) << c.name;
    EXPECT_EQ(stream.requests, c.expected) << c.name;
    EXPECT_EQ(stream.revision, 6) << c.name;
  }
}

TEST(CodexConversationStreamTest, PatchesOutsideTheRequestsOnlyMoveTheRevision) {
  CodexConversationStream stream = twoRequests();
  // A path to another member, an empty path and an entry that is no object: none of them touches
  // the list, and none keeps the message from being accepted.
  EXPECT_EQ(stream.apply(patches({{{"op", "replace"}, {"path", {"title"}}, {"value", "t"}},
                                  {{"op", "add"}, {"path", json::array()}, {"value", 1}},
                                  "not a patch"})),
            Outcome::unchanged);
  EXPECT_EQ(stream.requests, twoRequests().requests);
  // Had the revision stayed at 5, the next message with base 6 would ask for a resync.
  EXPECT_EQ(stream.revision, 6);
  // ...and the next patch on that revision fits.
  EXPECT_EQ(stream.apply(patches({{{"op", "remove"}, {"path", {"requests", 0}}}}, 6, 7)),
            Outcome::changed);
  EXPECT_EQ(stream.requests, std::vector<json>{kSecond});
}

TEST(CodexConversationStreamTest, AListThatIsNoLongerAListOfObjectsIsEmpty) {
  // The first two leave text or nothing where the list was. The third puts 7 in front of two good
  // requests, and that one entry empties the whole list. The last adds without giving a value and
  // ends the same way.
  for (const json& patch : {json{{"op", "replace"}, {"path", {"requests"}}, {"value", "gone"}},
                            json{{"op", "remove"}, {"path", {"requests"}}},
                            json{{"op", "add"}, {"path", {"requests", 0}}, {"value", 7}},
                            json{{"op", "add"}, {"path", {"requests", 0}}}}) {
    CodexConversationStream stream = twoRequests();
    EXPECT_EQ(stream.apply(patches(json::array({patch}))), Outcome::changed) << patch;
    EXPECT_TRUE(stream.requests.empty()) << patch;
  }
  // Replacing the whole list is fine in itself: an array of objects is taken over as the new list.
  CodexConversationStream stream = twoRequests();
  EXPECT_EQ(stream.apply(patches({{{"op", "replace"}, {"path", {"requests"}}, {"value", {kNew}}}})),
            Outcome::changed);
  EXPECT_EQ(stream.requests, std::vector<json>{kNew});
}

TEST(CodexConversationStreamTest, ChangesOfNoKnownTypeAreIgnored) {
  // A missing type, a type that is no text, an unknown type and two changes that are no objects.
  // The delta carries revision 8, which must not be taken over.
  for (const json& change :
       {json::object(), json{{"type", 3}}, json{{"type", "delta"}, {"revision", 8}},
        json("snapshot"), json(nullptr)}) {
    CodexConversationStream stream = twoRequests();
    EXPECT_EQ(stream.apply(change), Outcome::unchanged) << change;
    EXPECT_EQ(stream, twoRequests()) << change;
  }
}

TEST(CodexConversationStreamTest, ApplyPatchLeavesValuesItDoesNotFit) {
  // Paths in this test start at this value, so "a" is the first step and there is no "requests" in
  // front.
  const json value{{"a", {1, 2}}};
  EXPECT_EQ(CodexConversationStream::applyPatch({{"op", 1}, {"path", {"a"}}}, value), value);
  EXPECT_EQ(CodexConversationStream::applyPatch({{"op", "add"}, {"path", "a"}}, value), value);
  // The path runs into the number 1 at position 0 of "a", which can't hold a member "b". In the
  // next check "x" is missing and is not created to hold "y".
  EXPECT_EQ(CodexConversationStream::applyPatch(
                {{"op", "add"}, {"path", {"a", 0, "b"}}, {"value", 1}}, value),
            value);
  EXPECT_EQ(CodexConversationStream::applyPatch({{"op", "add"}, {"path", {"x", "y"}}, {"value", 1}},
                                                value),
            value);
  // Add inserts before the element at that position: with 9 at position 1, the list 1, 2 becomes
  // 1, 9, 2.
  EXPECT_EQ(
      CodexConversationStream::applyPatch({{"op", "add"}, {"path", {"a", 1}}, {"value", 9}}, value),
      (json{{"a", {1, 9, 2}}}));
  EXPECT_EQ(CodexConversationStream::applyPatch({{"op", "add"}, {"path", {"a", "b"}}, {"value", 9}},
                                                "text"),
            "text");
}

}  // namespace
}  // namespace zembrol
