#pragma once
// What assistive technology reads of a widget, through Qt's accessibility interfaces.

#include <QAccessible>
#include <QString>
#include <QWidget>

namespace zembrol::testing {

inline QString accessibleText(QWidget* widget, QAccessible::Text kind = QAccessible::Name) {
  QAccessibleInterface* item = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
  return item ? item->text(kind) : QString();
}

// Whether `item`'s chain of accessible parents reaches `ancestor`.
inline bool accessiblyInside(QAccessibleInterface* item, QAccessibleInterface* ancestor) {
  for (QAccessibleInterface* p = item ? item->parent() : nullptr; p; p = p->parent()) {
    if (p == ancestor) return true;
  }
  return false;
}

// The accessible children of `item` that are its widget's children `expected`, each once.
inline int accessibleChildrenAmong(QAccessibleInterface* item, const QList<QWidget*>& expected) {
  int found = 0;
  for (QWidget* w : expected) {
    QAccessibleInterface* child = QAccessible::queryAccessibleInterface(w);
    const int index = item->indexOfChild(child);
    if (index >= 0 && item->child(index) == child) ++found;
  }
  return found;
}

}  // namespace zembrol::testing
