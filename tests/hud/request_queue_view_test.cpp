/*
 * Checks the list of waiting requests from its data to its pixels: the text given to
 * accessibility, the label and colour of a risk, the wrapping of summaries, the selection, and the
 * painted row. Requests go in through setRequests, which replaces the rows, while the selection is
 * held by request id and so outlives a change of rows. The static helpers are tested directly, and
 * one test grabs the view as an image to see that painting uses the risk colours.
 */
#include "hud/request_queue_view.h"

#include <gtest/gtest.h>

#include <QFontMetrics>

#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

// Fields other than id, risk and summary are fixed, so two requests differ just in what a test is
// about.
AgentRequest request(std::string id, RequestRisk risk, std::string summary = "Run tests") {
  AgentRequest result;
  result.id = std::move(id);
  result.provider = AgentProvider::codex;
  result.type = AgentRequestType::bashCommand;
  result.risk = risk;
  result.summary = std::move(summary);
  result.projectName = "api";
  result.scope = "Workspace";
  return result;
}

class RequestQueueViewTest : public ::testing::Test {
 protected:
  // Widgets and font metrics need a running QApplication, so it is made before a test body creates
  // either.
  RequestQueueViewTest() { testing::qtApplication(); }
};

TEST_F(RequestQueueViewTest, RowsCarryTheAgentTypeRiskScopeAndSummaryForAccessibility) {
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  MockAgentService service{settings};
  service.loadScenario(MockScenario::tenRequests);
  // The begin and end iterators come from two calls, so requests() has to hand out the same
  // container both times.
  const auto it = std::find_if(service.requests().begin(), service.requests().end(),
                               [](const AgentRequest& r) { return r.id == "req-2"; });
  ASSERT_NE(it, service.requests().end());
  EXPECT_EQ(RequestQueueView::accessibleLabel(*it),
            "Codex, File write, medium risk, Module 3, Request 3");

  RequestQueueView view;
  view.setRequests(service.requests());
  ASSERT_EQ(view.model()->rowCount(), static_cast<int>(service.requests().size()));
  // The request with id req-2 is expected in row 2, so the model must keep the order of the list
  // it was given.
  EXPECT_EQ(view.model()->index(2, 0).data(Qt::AccessibleTextRole).toString(),
            "Codex, File write, medium risk, Module 3, Request 3");
}

TEST_F(RequestQueueViewTest, RiskLabelsAreCapitalisedAndColouredByTheirTheme) {
  struct Case {
    RequestRisk risk;
    const char* text;
    QColor color;
  };
  // High and destructive share one red, which leaves the label as the thing that tells them apart.
  const Case cases[] = {
      {RequestRisk::low, "Low", QColor::fromRgbF(0.37f, 0.78f, 0.54f)},
      {RequestRisk::medium, "Medium", QColor::fromRgbF(1.0f, 0.64f, 0.22f)},
      {RequestRisk::high, "High", QColor::fromRgbF(0.89f, 0.36f, 0.34f)},
      {RequestRisk::destructive, "Destructive", QColor::fromRgbF(0.89f, 0.36f, 0.34f)},
      {RequestRisk::unknown, "Unknown", QColor::fromRgbF(0.48f, 0.49f, 0.50f)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestQueueView::riskText(c.risk), c.text);
    // Comparing through rgb() reduces both colours to eight bits a channel, so finer differences
    // from the floating-point values don't matter.
    EXPECT_EQ(RequestQueueView::riskColor(c.risk).rgb(), c.color.rgb()) << c.text;
  }
}

TEST_F(RequestQueueViewTest, ALongSummaryStopsAfterTwoLinesCutAtTheTail) {
  const QFont font;
  const int width = 200;
  // Eighty words make 399 characters, far more than two lines of 200 pixels can hold, so the cut
  // is certain to happen.
  const QString longText = QString("word ").repeated(80).trimmed();
  const QStringList lines = RequestQueueView::summaryLines(longText, font, width);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
  // The ellipsis has to fit as well: the second line is measured with it included.
  for (const QString& line : lines) EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), width);

  // Text that fits comes back unchanged as one line, and empty text gives no lines at all, not one
  // blank line.
  EXPECT_EQ(RequestQueueView::summaryLines("Run tests", font, width), QStringList{"Run tests"});
  EXPECT_TRUE(RequestQueueView::summaryLines("", font, width).isEmpty());
}

TEST_F(RequestQueueViewTest, SelectingARowReportsItsIdAndNewRowsKeepTheSelection) {
  RequestQueueView view;
  std::vector<std::optional<std::string>> reported;
  // Reports are collected in order, so the test can tell a single report from a repeated one.
  view.onSelectionChanged = [&](const std::optional<std::string>& id) { reported.push_back(id); };
  view.setRequests({request("a", RequestRisk::low), request("b", RequestRisk::high)});
  view.setCurrentIndex(view.model()->index(1, 0));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "b");
  EXPECT_EQ(view.selection(), "b");

  // An empty list leaves the selection as it was, and so does a list without it.
  view.setRequests({});
  EXPECT_EQ(view.selection(), "b");
  view.setRequests({request("a", RequestRisk::low)});
  EXPECT_EQ(view.selection(), "b");
  // The remembered id and the highlighted row are separate: b is still the selection although no
  // row shows it.
  EXPECT_TRUE(view.selectionModel()->selectedIndexes().isEmpty());
  view.setRequests({request("a", RequestRisk::low), request("b", RequestRisk::high)});
  ASSERT_EQ(view.selectionModel()->selectedIndexes().size(), 1);
  // When b returns, its row is found again by id and highlighted, without a call from the test.
  EXPECT_EQ(view.selectionModel()->selectedIndexes().front().row(), 1);
  EXPECT_EQ(reported.size(), 1u);  // none of this was the user's choice
}

// The painted row, not only the colour table: the risk label in the header's right half.
TEST_F(RequestQueueViewTest, TheRowPaintsADestructiveRiskInRedAndAnUnknownOneInGrey) {
  // A fresh view is painted for each risk, and two kinds of pixel are counted where the label is
  // drawn. Counting avoids depending on the font's exact glyph shapes.
  const auto riskPixels = [](RequestRisk risk) {
    RequestQueueView view;
    view.resize(320, 120);
    view.setRequests({request("a", risk)});
    const QImage image = view.grab().toImage();
    const QRect row = view.visualRect(view.model()->index(0, 0));
    int red = 0, grey = 0;
    // The scan covers the top 24 pixel rows of the item, stopping at the image's end, and starts
    // at its horizontal centre, which leaves out what is painted in the left half.
    for (int y = row.top(); y < row.top() + 24 && y < image.height(); ++y) {
      for (int x = row.center().x(); x < row.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The margin of 60 leaves room for smoothed glyph edges: the pure label colour is about
        // (227, 92, 87), so its red leads by some 135.
        if (c.red() > c.green() + 60 && c.red() > c.blue() + 60) ++red;
        const int spread =
            std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
        // The unknown label's grey is about (122, 125, 128), a spread of 6 and a lightness near
        // 125. The lightness limits leave out near-black and near-white pixels, which have little
        // spread too.
        if (spread < 24 && c.lightness() > 60 && c.lightness() < 200) ++grey;
      }
    }
    return std::pair{red, grey};
  };
  const auto destructive = riskPixels(RequestRisk::destructive);
  EXPECT_GT(destructive.first, 0);
  const auto unknown = riskPixels(RequestRisk::unknown);
  // Zero red here shows that the red counted for the destructive row came from its risk and not
  // from something painted in both rows.
  EXPECT_EQ(unknown.first, 0);
  EXPECT_GT(unknown.second, 0);
}

}  // namespace
}  // namespace zembrol
