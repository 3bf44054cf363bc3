#include "app/tray_presenter.h"

#include <QCoreApplication>

#include "app/sound_player.h"
#include "shell/sound_player.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

namespace {

std::filesystem::path programDirectory() {
  const QString path = QCoreApplication::applicationDirPath();
  return path.isEmpty() ? std::filesystem::path() : std::filesystem::path(path.toStdString());
}

}  // namespace

TrayPresenter::TrayPresenter(const ZembrolSettings& settings, Environment environment)
    : m_settings(settings),
      m_clock(*environment.clock),
      m_showStatusItem(environment.showStatusItem) {
  m_soundPlayer =
      environment.soundPlayer ? std::move(environment.soundPlayer) : makeCanberraSoundPlayer();
  m_sounds = std::make_unique<SoundLibrary>(environment.soundFolder.empty()
                                                ? applicationSoundFolder(programDirectory())
                                                : environment.soundFolder);
}

TrayPresenter::~TrayPresenter() = default;

void TrayPresenter::install(StatusItem::Source source, StatusItem::Actions actions) {
  if (!m_showStatusItem) return;
  source.liveStyle = [this] { return m_lastLiveStyle; };
  m_statusItem = std::make_unique<StatusItem>(std::move(source), std::move(actions));
  m_statusItem->install();
}

void TrayPresenter::remove() { m_statusItem.reset(); }

bool TrayPresenter::setLiveStyle(LiveGlowStyle style) {
  if (m_lastLiveStyle == style) return false;
  m_lastLiveStyle = std::move(style);
  return true;
}

void TrayPresenter::updateStatusIcon() {
  if (m_statusItem) m_statusItem->updateStatusIcon();
}

void TrayPresenter::playRequestSound(const NormalizedAgentRequest& request) {
  if (!m_settings.soundsEnabled()) return;
  const AgentSoundEvent event = soundEvent(request);
  if (!m_requestSounds.admit(event, m_clock.monotonicNow())) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings.sound(event));
}

void TrayPresenter::playFinishedSound() {
  if (!m_settings.soundsEnabled()) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings.sound(AgentSoundEvent::finished));
}

}  // namespace zembrol
