#pragma once
// The accessibility settings the panels honour, read from one injectable source so that the
// card and the corner pill restyle together and tests can set them.

#include <QObject>

namespace zembrol {

struct DisplayPreferences {
  bool reduceMotion = false;
  bool reduceTransparency = false;
  bool increaseContrast = false;
  // Whether the panels' window counts as active; on Linux it only gates glassContainer, which
  // passes its content through either way.
  bool windowActive = true;
  friend bool operator==(const DisplayPreferences&, const DisplayPreferences&) = default;
};

class DisplayPreferencesSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual DisplayPreferences current() const = 0;
 signals:
  void changed();
};

// Holds whatever it is given; tests, and hosts that decide for themselves.
class FixedDisplayPreferences final : public DisplayPreferencesSource {
  Q_OBJECT
 public:
  explicit FixedDisplayPreferences(DisplayPreferences preferences = {}, QObject* parent = nullptr)
      : DisplayPreferencesSource(parent), m_preferences(preferences) {}
  DisplayPreferences current() const override { return m_preferences; }
  void set(DisplayPreferences preferences) {
    if (preferences == m_preferences) return;
    m_preferences = preferences;
    emit changed();
  }

 private:
  DisplayPreferences m_preferences;
};

}  // namespace zembrol
