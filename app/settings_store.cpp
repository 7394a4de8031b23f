/*
 * Keeps named values as text in one section of an INI file and turns them into numbers or booleans
 * when read. Reads go through rawValue and writes through writeRaw; both enter the section and
 * leave it again, so the shared QSettings object is back at its root for the next call. Numbers
 * then pass ParseInteger, and ReadSetting also bounds them by the setting's range.
 */
#include "app/settings_store.h"

#include "app/setting_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace huetrim {
namespace {

const QString kSection = QStringLiteral("HueTrimmer");

}  // namespace

SettingsStore::SettingsStore(QString filePath) : path_(std::move(filePath)) {
  open();
}

SettingsStore::~SettingsStore() = default;

void SettingsStore::open() {
  settings_ = std::make_unique<QSettings>(path_, QSettings::IniFormat);
}

QString SettingsStore::ConfigRoot() {
  QString root = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (root.isEmpty()) {
    root = QDir::homePath() + QStringLiteral("/.config");
  }
  return root;
}

QString SettingsStore::ProgramFile() {
  return ConfigRoot() + QStringLiteral("/Tessel/HueTrimmer.conf");
}

QString SettingsStore::LegacyFile() {
  return ConfigRoot() + QStringLiteral("/Huetrim.ini");
}

// Walks the keys so that the match ignores case; the first match wins. An empty stored text still
// counts as a value, while an absent key gives nothing.
std::optional<QString> SettingsStore::rawValue(const QString& name) const {
  settings_->beginGroup(kSection);
  std::optional<QString> result;
  const QStringList keys = settings_->childKeys();
  for (const QString& key : keys) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      const QVariant value = settings_->value(key);
      // The INI reader splits texts with commas into lists; join them back.
      result =
          value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
      break;
    }
  }
  settings_->endGroup();
  return result;
}

void SettingsStore::writeRaw(const QString& name, const QString& value) {
  settings_->beginGroup(kSection);
  const QStringList keys = settings_->childKeys();
  for (const QString& key : keys) {
    // Other spellings of the name go first: rawValue stops at the first match, so a leftover
    // "Filterindex" could hide the new "FilterIndex".
    if (key != name && key.compare(name, Qt::CaseInsensitive) == 0) {
      settings_->remove(key);
    }
  }
  settings_->setValue(name, value);
  settings_->endGroup();
  settings_->sync();
}

bool SettingsStore::Exists(const QString& name) const {
  return rawValue(name).has_value();
}

std::optional<std::int32_t> SettingsStore::ParseInteger(const QString& text) {
  QString t = text;
  // isSpace also accepts Unicode spaces, which ParseSettingInteger does not skip. Trailing space
  // stays, so "12 " is not a number.
  while (!t.isEmpty() && t.front().isSpace()) {
    t.remove(0, 1);
  }
  return ParseSettingInteger(t.toStdString());
}

std::int32_t SettingsStore::ReadInteger(const QString& name, std::int32_t defaultValue) const {
  const std::optional<QString> raw = rawValue(name);
  if (!raw) {
    return defaultValue;
  }
  return ParseInteger(*raw).value_or(defaultValue);
}

std::int32_t SettingsStore::ReadSetting(const QString& name) const {
  const SettingRange* range = FindSettingRange(name.toStdString());
  if (range == nullptr) {
    return ReadInteger(name, 0);
  }
  // A stored Quantify of 20 is clamped to 8, while an InitMag of 1000 falls back to 100.
  return SettingInRange(*range, ReadInteger(name, range->defaultValue));
}

bool SettingsStore::ReadBool(const QString& name, bool defaultValue) const {
  // Any number but 0 is true; a word such as "true" does not parse and gives the default.
  return ReadInteger(name, defaultValue ? 1 : 0) != 0;
}

QString SettingsStore::ReadString(const QString& name, const QString& defaultValue) const {
  return rawValue(name).value_or(defaultValue);
}

void SettingsStore::WriteInteger(const QString& name, std::int32_t value) {
  writeRaw(name, QString::number(value));
}

void SettingsStore::WriteBool(const QString& name, bool value) {
  writeRaw(name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void SettingsStore::WriteString(const QString& name, const QString& value) {
  writeRaw(name, value);
}

void SettingsStore::Erase(bool removeEmptyFolder) {
  // QSettings writes pending changes when destroyed, so it must go before the file does.
  settings_.reset();
  QFile::remove(path_);
  // QSettings leaves a lock file beside the store while writing.
  QFile::remove(path_ + QStringLiteral(".lock"));
  const QFileInfo info(path_);
  QDir folder = info.absoluteDir();
  if (removeEmptyFolder && folder.exists() &&
      folder.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
    // The name is taken before cdUp makes folder the parent.
    const QString name = folder.dirName();
    if (folder.cdUp()) {
      folder.rmdir(name);
    }
  }
  open();
}

}  // namespace huetrim
