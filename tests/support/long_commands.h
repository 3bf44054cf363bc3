#pragma once
// Long commands in the shapes an agent writes them (one long line, one long word such as an
// encoded blob, many lines, many chained commands, quotes and backslashes), at any size, for the
// tests and benchmarks of the bounds on agent text. Header only, no test framework: the benchmarks
// use it too.

#include <cstddef>
#include <string>
#include <string_view>

namespace zembrol::testing {

enum class CommandShape { oneLine, oneWord, manyLines, chained, quoted };

inline constexpr CommandShape kCommandShapes[] = {CommandShape::oneLine, CommandShape::oneWord,
                                                  CommandShape::manyLines, CommandShape::chained,
                                                  CommandShape::quoted};

inline const char* shapeName(CommandShape shape) {
  switch (shape) {
    case CommandShape::oneLine:
      return "one line";
    case CommandShape::oneWord:
      return "one word";
    case CommandShape::manyLines:
      return "many lines";
    case CommandShape::chained:
      return "chained";
    case CommandShape::quoted:
      return "quotes and backslashes";
  }
  return "?";
}

// A harmless command of exactly `bytes` bytes (ASCII) in `shape`.
inline std::string longCommand(CommandShape shape, std::size_t bytes) {
  std::string_view head;
  std::string_view piece;
  switch (shape) {
    case CommandShape::oneLine:
      head = "echo ";
      piece = "lorem ipsum dolor sit amet consectetur ";
      break;
    case CommandShape::oneWord:
      head = "echo ";
      piece = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5eg";
      break;
    case CommandShape::manyLines:
      head = "cat <<'EOF'\n";
      piece = "a line of plain text in a heredoc\n";
      break;
    case CommandShape::chained:
      head = "";
      piece = "ls -la src && wc -l README.md; ";
      break;
    case CommandShape::quoted:
      head = "printf '%s' ";
      piece = R"("a \"quoted\" word" 'single \\ quoted' C:\\path\\to\\file \$HOME )";
      break;
  }
  std::string out(head);
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

}  // namespace zembrol::testing
