// The language the interface speaks, and the translators that make it so.
//
// The program's texts are written in Japanese, which needs no translator;
// English comes from translations/huetrim_en.ts, built to huetrim_en.qm.
// Qt's own texts (standard buttons, file, print and page dialogs) are English
// in Qt itself and Japanese through Qt's qtbase_ja.qm, so they follow the
// same choice.
//
// The choice, strongest first: the command line's --language, the setting
// Language, then the desktop's locale (Japanese for a Japanese locale and for
// an unset, C or POSIX one, English for any other).
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace huetrim {

enum class Language {
  Japanese,
  English,
};

// "ja" or "en", in any case; nothing for any other text, the empty one
// included.
std::optional<Language> ParseLanguage(const QString& code);

// "ja" or "en".
QString LanguageCode(Language language);

// The automatic choice for a POSIX locale name such as "ja_JP.UTF-8",
// "en_GB.UTF-8", "C.UTF-8" or "".
Language LanguageForLocale(const QString& localeName);

// The locale name that decides the language of messages: the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty, else "".
QString MessagesLocaleName();

// The command line's value wins when it is a language, then the setting's,
// then the locale's choice. An empty or unknown setting means automatic.
Language ChooseLanguage(const QString& option, const QString& setting, const QString& localeName);

// Where the program's .qm files are for a program in programDir: installed,
// <prefix>/share/huetrim/translations/ beside <prefix>/bin/; in the build
// tree, translations/ beside the program.
QString TranslationsFolder(const QString& programDir);

// Installs the translators of the language on the application, replacing
// those of an earlier call. When the English translation cannot be loaded
// the interface stays Japanese throughout. Returns the language in effect,
// which CurrentLanguage() gives from then on. Windows built afterwards speak
// it; windows that exist keep their texts.
Language InstallLanguage(Language language, const QString& programDir);

// The language in effect (Japanese until InstallLanguage is called).
Language CurrentLanguage();

// The --language value the program was started with, passed on to the
// instances it starts; empty when it was started without one.
QString LanguageOption();
void SetLanguageOption(const QString& code);
// The arguments of an instance this one starts: "--language" and the option
// first when there is one, so all its windows speak alike.
QStringList InstanceArguments(const QStringList& arguments);

}  // namespace huetrim
