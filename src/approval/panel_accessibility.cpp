/*
 * Chooses how marked widgets appear to assistive technology. Marking stores a kind as a dynamic
 * property on the widget; when Qt asks for an interface, the factory reads that property back and
 * builds a group or a childless leaf. A leaf's value travels the same way, through a second
 * property.
 */
#include "approval/panel_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace zembrol {
namespace {

constexpr const char* kKindKey = "zembrol.accessibilityKind";
constexpr const char* kValueKey = "zembrol.accessibilityValue";
enum Kind { container = 1, leaf = 2 };

// The three child overrides have to agree: no count, no child, no index. Otherwise a client could
// still walk into the widgets inside.
class LeafAccessible : public QAccessibleWidget {
 public:
  explicit LeafAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->property(kValueKey).toString();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* panelAccessibleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  switch (widget->property(kKindKey).toInt()) {
    case container:
      return new QAccessibleWidget(widget, QAccessible::Grouping);
    case leaf:
      return new LeafAccessible(widget);
    // An unmarked widget has no such property, which reads as 0 and lands here; returning null
    // leaves the choice of interface to Qt.
    default:
      return nullptr;
  }
}

void mark(QWidget* widget, Kind kind) {
  // The static's initialiser runs once, so the factory is installed with the first mark, however
  // many widgets follow.
  static const bool installed = [] {
    QAccessible::installFactory(panelAccessibleFactory);
    return true;
  }();
  (void)installed;
  widget->setProperty(kKindKey, kind);
}

}  // namespace

void makeAccessibilityContainer(QWidget* widget) { mark(widget, container); }

void makeAccessibilityLeaf(QWidget* widget) { mark(widget, leaf); }

void setAccessibilityValue(QWidget* widget, const QString& value) {
  if (widget->property(kValueKey).toString() == value) return;
  // Stored before the event goes out, so a client that reacts by asking for the value gets the new
  // one. It is stored even while accessibility is inactive, for a later query.
  widget->setProperty(kValueKey, value);
  if (!QAccessible::isActive()) return;
  QAccessibleValueChangeEvent event(widget, value);
  QAccessible::updateAccessibility(&event);
}

}  // namespace zembrol
