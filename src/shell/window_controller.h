#pragma once
// One ordinary window of the tray application (the guide, the connect-agents window, the
// settings, the inspector): made on first show, kept and reused afterwards, since closing only
// hides it. Subclasses give the window its content.

#include <QString>
#include <QWidget>

#include <memory>

namespace zembrol {

// Marks one of the application's ordinary windows (the controllers' and the diagnostics window):
// the activation policy acts on these alone, never on the HUD's panels, menus or the tray
// icon's own window.
void markOrdinaryWindow(QWidget& window);
bool isOrdinaryWindow(const QWidget& window);

class WindowController {
 public:
  // `title` in English: the window shows its text from the string table. `size` and
  // `minimumSize` are the content's; an empty minimum sets none.
  explicit WindowController(QString title, QSize size = {640, 480}, QSize minimumSize = {});
  virtual ~WindowController();
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  // None until first shown.
  QWidget* window() const { return m_window.get(); }
  bool isVisible() const { return m_window && m_window->isVisible(); }
  // The English title.
  const QString& title() const { return m_title; }

  // Makes the window once, centred on its screen, then brings it to the front and gives it the
  // keyboard.
  void show();

  // Set while the HUD hides around a workspace switch: whether to bring it back afterwards.
  bool wasVisibleBeforeSuppression = false;

 protected:
  // The window's content; a subclass builds its view here.
  virtual std::unique_ptr<QWidget> makeWindow();
  // Closes the window and lets it go, so the next show() makes a new one.
  void discardWindow();

 private:
  QString m_title;
  QSize m_size;
  QSize m_minimumSize;
  std::unique_ptr<QWidget> m_window;
};

}  // namespace zembrol
