/*
 * Reads the lock keys' LEDs from sysfs and shows them as three status-bar labels. A timer calls
 * Refresh every 500 ms, and Refresh asks the current probe about each key. A label is enabled only
 * when the probe says its key is on. A missing probe or an unknown state leaves the label
 * disabled.
 */
#include "shell/status_indicators.h"

#include <QDir>
#include <QFile>
#include <QStatusBar>

namespace vellomir {
namespace {

constexpr int kRefreshMilliseconds = 500;

// Both tables are indexed by LockKey's value, so their order must follow kCaps, kNum, kScroll.
const char* const kNames[] = {"CAP", "NUM", "SCRL"};
const char* const kLedSuffixes[] = {"::capslock", "::numlock", "::scrolllock"};

}  // namespace

std::optional<bool> LockKeyStateFromLeds(LockKey key) {
  const QDir leds(QStringLiteral("/sys/class/leds"));
  const QString suffix = QString::fromLatin1(kLedSuffixes[static_cast<size_t>(key)]);
  std::optional<bool> state;
  for (const QString& led : leds.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    if (!led.endsWith(suffix)) continue;
    QFile brightness(leds.filePath(led) + QStringLiteral("/brightness"));
    if (!brightness.open(QIODevice::ReadOnly)) continue;
    const bool lit = brightness.readAll().trimmed().toInt() > 0;
    // Any lit LED makes the key on. The state stays empty only when there is no matching, readable
    // entry: one unlit capslock LED gives false, and no such LED at all gives nothing.
    state = state.value_or(false) || lit;
  }
  return state;
}

StatusIndicators::StatusIndicators(QStatusBar& bar, QObject* parent) : QObject(parent) {
  for (size_t i = 0; i < labels_.size(); ++i) {
    auto* label = new QLabel(QString::fromLatin1(kNames[i]), &bar);
    label->setObjectName(QString::fromLatin1(kNames[i]));
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 12);
    bar.addPermanentWidget(label);
    labels_[i] = label;
  }
  connect(&timer_, &QTimer::timeout, this, &StatusIndicators::Refresh);
  timer_.start(kRefreshMilliseconds);
  Refresh();
}

void StatusIndicators::SetProbe(LockKeyProbe probe) {
  probe_ = std::move(probe);
  Refresh();
}

void StatusIndicators::Refresh() {
  for (LockKey key : {LockKey::kCaps, LockKey::kNum, LockKey::kScroll}) {
    Indicator(key)->setEnabled(probe_ && probe_(key).value_or(false));
  }
}

}  // namespace vellomir
