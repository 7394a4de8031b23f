/*
 * Picks the interface language and installs the translators for it. ChooseLanguage ranks the
 * sources, InstallLanguage loads the files and records what really took effect, and
 * CurrentLanguage reports that. The command-line value is kept apart, as text, only to be handed
 * to new instances. All of this state is shared by the whole process, and the application object
 * should exist before translators are installed.
 */
#include "app/language.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace huetrim {
namespace {

Language current = Language::Japanese;
QString option;

// Owned here so that a second InstallLanguage can take them off again.
std::unique_ptr<QTranslator> ours;
std::unique_ptr<QTranslator> qts;

// Takes the translator off the application before freeing it. A null pointer is accepted, as on
// the first InstallLanguage.
void Remove(std::unique_ptr<QTranslator>& translator) {
  if (translator) {
    QCoreApplication::removeTranslator(translator.get());
    translator.reset();
  }
}

// The application does not own an installed translator, so the caller must keep the result for as
// long as the texts are needed. On failure nothing is installed.
std::unique_ptr<QTranslator> Load(const QString& name, const QString& folder) {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(name, folder)) {
    return nullptr;
  }
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace

std::optional<Language> ParseLanguage(const QString& code) {
  if (code.compare(QLatin1String("ja"), Qt::CaseInsensitive) == 0) {
    return Language::Japanese;
  }
  if (code.compare(QLatin1String("en"), Qt::CaseInsensitive) == 0) {
    return Language::English;
  }
  return std::nullopt;
}

QString LanguageCode(Language language) {
  return language == Language::English ? QStringLiteral("en") : QStringLiteral("ja");
}

Language LanguageForLocale(const QString& localeName) {
  // "ja_JP.UTF-8@variant" → "ja_JP"; "C.UTF-8" → "C".
  QString name = localeName;
  // Either mark may be missing: "de_DE@euro" has no dot and is cut only in the second pass.
  for (QChar end : {QLatin1Char('.'), QLatin1Char('@')}) {
    const qsizetype at = name.indexOf(end);
    if (at >= 0) {
      name.truncate(at);
    }
  }
  if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) {
    return Language::Japanese;
  }
  // The whole part before the underscore is compared, so "ja" and "ja_JP" both give Japanese and
  // "en_GB" gives English.
  const QString language = name.section(QLatin1Char('_'), 0, 0);
  return language.compare(QLatin1String("ja"), Qt::CaseInsensitive) == 0 ? Language::Japanese : Language::English;
}

QString MessagesLocaleName() {
  // A variable that is set but empty does not end the search; the next one is tried.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty()) {
      return value;
    }
  }
  return {};
}

Language ChooseLanguage(const QString& commandLine, const QString& setting, const QString& localeName) {
  if (const std::optional<Language> chosen = ParseLanguage(commandLine)) {
    return *chosen;
  }
  // Only the setting is trimmed: " en " counts as English here but would not on the command line.
  if (const std::optional<Language> chosen = ParseLanguage(setting.trimmed())) {
    return *chosen;
  }
  return LanguageForLocale(localeName);
}

QString TranslationsFolder(const QString& programDir) {
  const QString installed = programDir + QStringLiteral("/../share/huetrim/translations");
  // The folder's existence alone decides, whether or not it holds the wanted file.
  if (QFileInfo(installed).isDir()) {
    return QFileInfo(installed).canonicalFilePath();
  }
  return programDir + QStringLiteral("/translations");
}

Language InstallLanguage(Language language, const QString& programDir) {
  // Both go before anything is loaded, so a change of language never leaves two sets of texts
  // stacked.
  Remove(ours);
  Remove(qts);
  const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (language == Language::English) {
    ours = Load(QStringLiteral("huetrim_en"), TranslationsFolder(programDir));
    // A failed load leaves ours null and control falls through to Japanese, so the returned
    // language can differ from the one asked for.
    if (ours) {
      current = Language::English;
      return current;  // Qt's own texts are English without a translator
    }
  }
  // Japanese, chosen or because the English translation is missing. Without
  // Qt's Japanese file the standard dialogs stay in Qt's English.
  qts = Load(QStringLiteral("qtbase_ja"), qtFolder);
  current = Language::Japanese;
  return current;
}

Language CurrentLanguage() {
  return current;
}

QString LanguageOption() {
  return option;
}

void SetLanguageOption(const QString& code) {
  option = code;
}

QStringList InstanceArguments(const QStringList& arguments) {
  if (option.isEmpty()) {
    return arguments;
  }
  // Going first keeps the option ahead of a "--" in arguments, where HandleOptions stops reading
  // options. With "en" stored, "a.bmp" becomes "--language en a.bmp".
  return QStringList{QStringLiteral("--language"), option} + arguments;
}

}  // namespace huetrim
