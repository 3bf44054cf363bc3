#pragma once
// The settings window's tabs, each made by its own function so they can be shown and tested
// alone. Each returned widget is a tab page, owned by the caller.

#include <QWidget>

#include <memory>

namespace zembrol {

class RemoteApprovalModel;
class ScreenSource;
class SoundLibrary;
class SoundPlayer;
class ZembrolSettings;

// Notch preview, agent colours, glow and calibration sliders (appearance_tab.cpp).
std::unique_ptr<QWidget> makeAppearanceTab(ZembrolSettings& settings, const ScreenSource* screens);

// Announcements, sounds and how approval cards open (behavior_tabs.cpp).
std::unique_ptr<QWidget> makeNotificationsTab(ZembrolSettings& settings, const SoundLibrary* sounds,
                                              SoundPlayer* player);

// Displays, the external pill's size, compact indicators and desktop chats (behavior_tabs.cpp).
std::unique_ptr<QWidget> makeBehaviorTab(ZembrolSettings& settings);

// Paired phones, pairing codes and the escalation delay (phones_tab.cpp).
std::unique_ptr<QWidget> makePhonesTab(RemoteApprovalModel& remote, ZembrolSettings& settings);

}  // namespace zembrol
