#include "windows/settings_view.h"

#include <QLabel>
#include <QVBoxLayout>

namespace zembrol {

std::unique_ptr<QWidget> makeSettingsView(ZembrolSettings&, AgentIntegrationManager&,
                                          RemoteApprovalModel&, std::function<void()>,
                                          std::function<void()>) {
  auto view = std::make_unique<QWidget>();
  view->setObjectName(QStringLiteral("settingsView"));
  auto* layout = new QVBoxLayout(view.get());
  auto* note = new QLabel(QObject::tr("Zembrol keeps its settings in $XDG_CONFIG_HOME/Zembrol/defaults.json."));
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignCenter);
  layout->addWidget(note);
  return view;
}

}  // namespace zembrol
