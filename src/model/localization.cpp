/*
 * Keeps one translator for the whole process in a function-local static, unguarded by a lock;
 * lookups fall back to a copy of the English key.
 */
#include "model/localization.h"

namespace zembrol {
namespace {
Translator& translator() {
  static Translator instance;
  return instance;
}
}  // namespace

void setTranslator(Translator t) { translator() = std::move(t); }

std::string localized(std::string_view english) {
  const Translator& t = translator();
  return t ? t(english) : std::string(english);
}

}  // namespace zembrol
