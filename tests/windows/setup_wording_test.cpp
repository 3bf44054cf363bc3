// The words a Linux user reads in the setup window, the welcome guide and the settings: no
// notch, no Mac, no menu bar, no System Settings and no Codex desktop app. Every English text
// written in the windows' sources goes through the Linux wording, and so does every text the
// real windows show.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTabBar>

#include <algorithm>
#include <filesystem>
#include <set>

#include "shell/mock_agent_service.h"
#include "windows/setup_fixture.h"
#include "windows/setup_wording.h"
#include "windows/window_controllers.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;

// Words of another desktop; whole words, so "notchAppearancePreview" (an object name) is left.
const QRegularExpression& otherDesktopWords() {
  static const QRegularExpression words(
      QStringLiteral(R"(\b(notch|Mac|macOS|Keychain)\b|menu bar|System Settings|\(app\)|)"
                     R"(Input Monitoring|Accessibility access|Codex / ChatGPT)"),
      QRegularExpression::CaseInsensitiveOption);
  return words;
}

bool speaksOfAnotherDesktop(std::string_view text) {
  return otherDesktopWords()
      .match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())))
      .hasMatch();
}

// The string literals of a C++ source, adjacent ones joined as the compiler joins them; comments
// and character literals skipped. Escapes are kept as written (the windows' texts use none).
std::vector<std::string> stringLiterals(const std::string& source) {
  std::vector<std::string> literals;
  bool joining = false;  // only spaces and comments since the last literal's end
  std::size_t i = 0;
  const std::size_t n = source.size();
  while (i < n) {
    if (source.compare(i, 2, "//") == 0) {
      i = std::min(source.find('\n', i), n);
      continue;
    }
    if (source.compare(i, 2, "/*") == 0) {
      const std::size_t end = source.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    const char c = source[i];
    // A quote after a digit is a digit separator (1'000), not a character literal.
    if (c == '\'' && !(i > 0 && std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
      std::size_t j = i + 1;
      while (j < n && source[j] != '\'') j += source[j] == '\\' ? 2 : 1;
      i = j + 1;
      joining = false;
      continue;
    }
    if (c == '"') {
      std::string text;
      std::size_t j = i + 1;
      while (j < n && source[j] != '"') {
        const std::size_t length = source[j] == '\\' ? 2 : 1;
        text += source.substr(j, length);
        j += length;
      }
      if (joining) {
        literals.back() += text;
      } else {
        literals.push_back(text);
      }
      joining = true;
      i = j + 1;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
    ++i;
  }
  return literals;
}

// Every literal of the windows' sources, with the file it is in.
std::vector<std::pair<std::string, std::string>> windowsLiterals() {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& entry : fs::directory_iterator(fs::path(ZEMBROL_SOURCE_DIR) / "src/windows")) {
    if (entry.path().extension() != ".cpp" || entry.path().filename() == "setup_wording.cpp") {
      continue;
    }
    for (std::string& literal : stringLiterals(testing::readFile(entry.path()))) {
      all.emplace_back(entry.path().filename().string(), std::move(literal));
    }
  }
  return all;
}

TEST(LinuxWordingTableTest, TheLiteralReaderJoinsAdjacentLiteralsAndSkipsCommentsAndCharacters) {
  const std::string source =
      "// \"not this\"\nf(\"one \" /* \"nor this\" */ \"two\", 'x', '\"', 1'000);\n"
      "g(\"three\");";
  EXPECT_EQ(stringLiterals(source), (std::vector<std::string>{"one two", "three"}));
}

TEST(LinuxWordingTableTest, EveryTextOfTheWindowsReadsInLinuxWords) {
  const auto literals = windowsLiterals();
  ASSERT_GT(literals.size(), 200u);  // the sources were found and read
  int otherDesktop = 0;
  for (const auto& [file, literal] : literals) {
    if (!speaksOfAnotherDesktop(literal)) continue;
    ++otherDesktop;
    EXPECT_FALSE(speaksOfAnotherDesktop(setupwording::linuxWording(literal)))
        << file << ": " << literal;
  }
  EXPECT_GT(otherDesktop, 0);  // the words are still found where the sources have them
}

TEST(LinuxWordingTableTest, EveryEntryIsATextOfTheWindowsAndSpeaksOfLinux) {
  std::set<std::string> written;
  for (const auto& [file, literal] : windowsLiterals()) written.insert(literal);
  for (const auto& [original, shown] : setupwording::linuxWordingTable()) {
    // An entry whose text has been reworded in the sources would silently stop applying.
    EXPECT_TRUE(written.contains(std::string(original))) << original;
    EXPECT_FALSE(speaksOfAnotherDesktop(shown)) << shown;
  }
}

// Every text a window holds, shown or on a page not shown yet.
std::vector<QString> textsOf(const QWidget* window) {
  std::vector<QString> texts{window->windowTitle(), window->accessibleName(), window->toolTip()};
  for (const QWidget* widget : window->findChildren<QWidget*>()) {
    texts.push_back(widget->accessibleName());
    texts.push_back(widget->accessibleDescription());
    texts.push_back(widget->toolTip());
    if (const auto* label = qobject_cast<const QLabel*>(widget)) texts.push_back(label->text());
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
      texts.push_back(button->text());
    if (const auto* box = qobject_cast<const QGroupBox*>(widget)) texts.push_back(box->title());
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
      texts.push_back(edit->placeholderText());
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
      for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i));
    }
    if (const auto* tabs = qobject_cast<const QTabBar*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i) texts.push_back(tabs->tabText(i));
    }
  }
  return texts;
}

class LinuxWordingWindowsTest : public testing::SetupFixture {};

TEST_F(LinuxWordingWindowsTest, TheSetupWindowTheGuideAndTheSettingsShowNoOtherDesktop) {
  claudeInstalled = codexInstalled = openCodeInstalled = true;
  SettingsViewServices services;
  services.setupEnvironment = environment();
  SettingsWindowController settingsWindow(settings, manager(), devices, {}, {}, services);
  SetupWindowController setup(manager(), settings, environment(), [] {});
  OnboardingWindowController guide(manager(), settings, devices, environment(), [] {});
  settingsWindow.show();
  setup.show();
  guide.show(0);
  int texts = 0;
  for (WindowController* window :
       {static_cast<WindowController*>(&settingsWindow), static_cast<WindowController*>(&setup),
        static_cast<WindowController*>(&guide)}) {
    for (const QString& text : textsOf(window->window())) {
      if (text.isEmpty()) continue;
      ++texts;
      EXPECT_FALSE(otherDesktopWords().match(text).hasMatch()) << text.toStdString();
    }
  }
  EXPECT_GT(texts, 100);
  for (WindowController* window :
       {static_cast<WindowController*>(&settingsWindow), static_cast<WindowController*>(&setup),
        static_cast<WindowController*>(&guide)}) {
    window->window()->close();
  }
}

}  // namespace
}  // namespace zembrol
