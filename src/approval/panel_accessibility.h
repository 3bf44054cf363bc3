#pragma once
// How the panels' composite views appear to assistive technology. Qt 6.4 gives a plain widget
// no role of its own and no value, so these marks pick the accessibility interface Qt builds for
// the widget. Call them before the widget is first queried (at construction).
//
// Main thread.

class QString;
class QWidget;

namespace zembrol {

// One element that contains its children: a group named by the widget's accessible name,
// holding its child widgets.
void makeAccessibilityContainer(QWidget* widget);

// One element whose children are ignored (hidden from assistive technology), with the widget's
// accessible name as its label; its value is set with setAccessibilityValue.
void makeAccessibilityLeaf(QWidget* widget);
void setAccessibilityValue(QWidget* widget, const QString& value);

}  // namespace zembrol
